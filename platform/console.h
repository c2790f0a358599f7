// The text console: what the customer sees and what the scanner types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/interface.h"

namespace teevend {

// How much a diagnostic needs the attendant, as syslog and the journal rank
// it: error, the program cannot start or go on; warning, something to look
// at or make good; notice, news that needs nothing.
enum class Priority { error = 3, warning = 4, notice = 5 };

class Console : public Interface {
 public:
  // Clears the screen (only where there is a screen to clear).
  virtual void clear_screen() = 0;
  // Writes `text` exactly as given and flushes it.
  virtual void write(std::string_view text) = 0;
  // Reads one token: leading white space is skipped and the token ends at the
  // next white space. A token longer than `max` characters is cut to its first
  // `max`; the rest of it is discarded. Nothing at the end of the input.
  virtual std::optional<std::string> read_token(std::size_t max) = 0;

  enum class Read { token, timed_out, ended };
  // As read_token, but gives up when no whole token has come within `ms`
  // milliseconds of wall-clock time (whatever the station's clock is); what
  // had come of a token by then is dropped.
  virtual Read read_token_within(std::size_t max, std::int64_t ms, std::string* token) {
    (void)ms;
    std::optional<std::string> got = read_token(max);
    if (!got) return Read::ended;
    *token = std::move(*got);
    return Read::token;
  }
  // Discards keystrokes that were typed but not yet taken in; what was
  // already taken in with an earlier line stays.
  virtual void discard_pending() = 0;
  // True when input is there to be read now (a scan typed ahead), without
  // reading it or waiting: the station is not idle.
  virtual bool input_waiting() { return false; }
  // Waits up to `ms` milliseconds of wall-clock time for a key (standard input
  // a terminal: any key, taken at once, without echo) or, when standard input
  // is no terminal, for any input or its end. True when one came. A console
  // without a keyboard has nothing to wait for and says so at once.
  virtual bool wait_key(std::int64_t ms) {
    (void)ms;
    return true;
  }
  // Tells the operator of a failure: `line` (no line end) goes to standard
  // error (the journal, under systemd) as "<program>: <line>\n", never to
  // the screen.
  virtual void diagnostic(std::string_view line, Priority priority = Priority::warning);
  // Writes what the console kept because it took no more output, waiting at
  // most `ms` milliseconds for it to be taken. True when nothing is left.
  virtual bool finish(std::int64_t ms) {
    (void)ms;
    return true;
  }
};

// Standard input and output. A console nobody reads any more (a closed pipe)
// does not stop the station, and one that stops taking output does not hold
// it up: what it cannot take at once is kept (platform/kept_output.h).
// Reading a token and waiting for a key throw StopRequested when a stop is
// asked for (platform/stop.h).
//
// When standard input is a terminal, the console owns its mode from the start
// until the console is destroyed, which restores the mode it was found in
// (and drops what was typed meanwhile). Nothing typed is echoed: the token
// read at the prompt is followed by the line end that an echo would have
// written, and the station's confirmation line shows what was read; keys
// typed while the station is busy are discarded by the drain. Every key is a
// key: Ctrl-C, Ctrl-\ and Ctrl-Z raise no signal, Ctrl-D ends no input (a
// terminal's input ends when it hangs up), Ctrl-S and Ctrl-V do nothing
// special. Waiting for a key reads it at once.
std::unique_ptr<Console> make_std_console();

// Writes a diagnostic for the operator to standard error, without blocking:
// what standard error cannot take at once is kept and written later. When
// standard error is the journal (JOURNAL_STREAM names it), each line starts
// with its priority, "<3>" to "<5>", which the journal takes off and keeps
// (journalctl -p warning shows what needs the attendant); anywhere else the
// text is written as it is.
void write_diagnostic(std::string_view text, Priority priority);

}  // namespace teevend
