// The text console: what the customer sees and what the scanner types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace teevend {

class Console {
 public:
  virtual ~Console() = default;
  // Clears the screen (only where there is a screen to clear).
  virtual void clear_screen() = 0;
  // Writes `text` exactly as given and flushes it.
  virtual void write(std::string_view text) = 0;
  // Reads one token: leading white space is skipped and the token ends at the
  // next white space. A token longer than `max` characters is cut to its first
  // `max`; the rest of it is discarded. Nothing at the end of the input.
  virtual std::optional<std::string> read_token(std::size_t max) = 0;
  // Discards keystrokes that were typed but not yet taken in; what was
  // already taken in with an earlier line stays.
  virtual void discard_pending() = 0;
  // Waits up to `ms` milliseconds of wall-clock time for a key (standard input
  // a terminal: any key, taken at once, without echo) or, when standard input
  // is no terminal, for any input or its end. True when one came. A console
  // without a keyboard has nothing to wait for and says so at once.
  virtual bool wait_key(std::int64_t ms) {
    (void)ms;
    return true;
  }
};

// Standard input and output. A console nobody reads any more (a closed pipe)
// does not stop the station. Reading a token and waiting for a key throw
// StopRequested when a stop is asked for (platform/stop.h).
//
// When standard input is a terminal, the console owns its mode from the start
// until the console is destroyed, which restores the mode it was found in
// (and drops what was typed meanwhile): typed keys are neither echoed nor
// acted on while the station is busy; the drain discards them and turns echo
// on, so that the token typed at the prompt is echoed as usual, in the
// terminal's line mode; waiting for a key reads it at once, without echo.
// Flow control (Ctrl-S) is off, so that no key can hold the station's output.
std::unique_ptr<Console> make_std_console();

// Writes a diagnostic for the operator to standard error.
void write_diagnostic(std::string_view text);

}  // namespace teevend
