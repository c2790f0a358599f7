// Reading a secret (the service code) from standard input: on a terminal
// without echo, so that it never shows on the screen.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace teevend {

// Standard input is a terminal.
bool stdin_is_terminal();

// Reads one line from standard input and returns it without its "\n".
// On a terminal: writes `prompt` to standard error, turns echo off while the
// line is typed (the terminal's mode is restored afterwards, also when a
// signal ends the program meanwhile) and then writes a line end. Otherwise the
// line is read as it is, without a prompt. Nothing at the end of the input.
// A line longer than 256 characters is cut to its first 256, and the reading
// stops there at once: what follows is never read.
std::optional<std::string> read_secret_line(std::string_view prompt);

}  // namespace teevend
