// The text console: what the customer sees and what the scanner types.
#pragma once

#include <cstddef>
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
};

// Standard input and output. A console nobody reads any more (a closed pipe)
// does not stop the station.
std::unique_ptr<Console> make_std_console();

// Writes a diagnostic for the operator to standard error.
void write_diagnostic(std::string_view text);

}  // namespace teevend
