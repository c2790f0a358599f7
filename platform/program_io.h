// What a program of the station tells outside its console: the answer to
// --help and --version, and where a file it wrote lies.
#pragma once

#include <string>
#include <string_view>

namespace teevend {

// Writes all of `text` to standard output.
void write_output(std::string_view text);

// `name`, relative to the working directory, as an absolute path; `name`
// itself when the working directory cannot be told (it was removed).
std::string absolute_path(const std::string& name);

}  // namespace teevend
