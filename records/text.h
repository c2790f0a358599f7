// Text that a person reads: a scanned token as the screen and the reports
// show it.
#pragma once

#include <string>

namespace teevend {

// The token as the confirmation line shows it: a control byte in caret
// notation ("^[" for ESC, "^?" for DEL), and a C1 control byte (0x80-0x9f),
// or a C1 control in UTF-8 (U+0080-U+009F, "\xc2\x9b"), as "M-" and the caret
// notation of its low seven bits ("M-^[" for CSI), so that a scan cannot
// send escape sequences to the screen. Every other byte is itself.
std::string shown(const std::string& token);

}  // namespace teevend
