// Tickets and record files as tests write them and read them back.
#pragma once

#include <string>
#include <vector>

namespace teevend::testing {

// A ten-character ticket: `number` zero-padded to ten digits, or after
// `prefix` to nine ("T000000042").
std::string ticket(long number, char prefix = '\0');

// A ten-character ticket for `balls` balls: `prefix`, `number` in eight
// digits and the number of balls last ("K000000073").
std::string ticket_for(char prefix, long number, int balls);

// The text of a record file: each line followed by CR LF.
std::string record_text(const std::vector<std::string>& lines);

// The lines of a record file, without their CR LF, only when the text ends
// with a whole line (false when it does not); unlike the station's
// record_lines it keeps the header line and drops no byte.
bool whole_lines(const std::string& text, std::vector<std::string>* lines);

// The lines of `text`, without their line feeds.
std::vector<std::string> split_lines(const std::string& text);

// Standard input that scans each token in turn, one a line.
std::string scan_script(const std::vector<std::string>& tokens);

}  // namespace teevend::testing
