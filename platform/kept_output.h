// Output that never holds the station up; safe to write from any thread (the
// registry's worker writes its diagnostics beside the main loop). A console that stops taking text
// (a stopped terminal, a stalled remote session, a pipe nobody reads) must not block a write while
// a hopper runs, nor keep a stop waiting. Text it cannot take at once is kept in memory and written
// during the station's waits (platform/wait.h), as soon as it is taken; with a console that reads
// normally every byte goes out at once, in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/posix.h"

namespace teevend {

class KeptOutput {
 public:
  static constexpr std::size_t kLimit = 1 << 20;  // text kept at most (1 MiB)

  // Writes to descriptor `fd` without blocking. `name` names it in the line
  // that reports dropped text ("the console"); with an empty name dropped
  // text is not reported (the report would go to this very output).
  KeptOutput(int fd, std::string name);
  ~KeptOutput();
  KeptOutput(const KeptOutput&) = delete;
  KeptOutput& operator=(const KeptOutput&) = delete;

  // Writes what it can of `text` now and keeps the rest. Beyond kLimit the
  // newest text is dropped, and one line on standard error says so. When the
  // descriptor fails (nobody will ever read it: a closed pipe, a hung-up
  // terminal) the text is dropped and the station goes on.
  void write(std::string_view text);
  // Writes what the descriptor takes now of the kept text.
  void pump();
  bool has_kept() const;
  std::size_t kept() const;
  // The descriptor to poll for room.
  int fd() const { return fd_; }

 private:
  void drop_all();
  void pump_locked();
  // True when text was dropped for the first time since the console last
  // took everything.
  bool write_locked(std::string_view text);

  mutable std::mutex mutex_;

  int fd_;                  // the descriptor written to
  UniqueFd own_fd_;         // a non-blocking descriptor of our own, when one could be opened
  int restore_flags_ = -1;  // the descriptor's status flags to put back, when we changed them
  std::string name_;
  std::string kept_;       // kept text, from kept_[head_] on
  std::size_t head_ = 0;   // bytes of kept_ already written
  bool dropping_ = false;  // text was dropped since the console last took everything
};

// Every KeptOutput alive, for the waits. At most kMaxKeptOutputs exist at once.
inline constexpr int kMaxKeptOutputs = 4;
// Fills `out` with those that have kept text. Returns how many.
int outputs_with_kept_text(KeptOutput** out);
// Writes what each takes now, without waiting.
void pump_kept_output();
// Writes everything kept, waiting at most `ms` milliseconds for the console
// to take it (a stop still ends the wait). True when nothing is left.
bool flush_kept_output(std::int64_t ms);

}  // namespace teevend
