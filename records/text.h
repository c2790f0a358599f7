// Text that a person reads: a scanned token as the screen and the reports
// show it.
#pragma once

#include <string>

namespace teevend {

// The token as the confirmation line shows it: a control byte in caret
// notation ("^[" for ESC, "^?" for DEL), so that a scan cannot send escape
// sequences to the screen.
std::string shown(const std::string& token);

}  // namespace teevend
