// A console over strings, for tests and benchmarks: tokens come from a script,
// everything written is kept, and the drain discards what the test queued as
// "typed while busy".
#pragma once

#include <string>
#include <utility>

#include "platform/console.h"

namespace teevend {

class StringConsole : public Console {
 public:
  explicit StringConsole(std::string input = {}) : input_(std::move(input)) {}

  void clear_screen() override { ++clears_; }
  void write(std::string_view text) override { output_.append(text); }

  std::optional<std::string> read_token(std::size_t max) override {
    // Keys typed while busy and never drained would be read like any others.
    input_.insert(pos_, pending_);
    pending_.clear();
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (pos_ < input_.size() && space(input_[pos_])) ++pos_;
    if (pos_ == input_.size()) return std::nullopt;
    std::string token;
    while (pos_ < input_.size() && !space(input_[pos_])) {
      if (token.size() < max) token.push_back(input_[pos_]);
      ++pos_;
    }
    if (pos_ < input_.size()) ++pos_;
    return token;
  }

  void discard_pending() override {
    ++drains_;
    pending_.clear();
  }

  // The rest of the script is input typed ahead.
  bool input_waiting() override { return pos_ < input_.size() || !pending_.empty(); }

  void diagnostic(std::string_view line, Priority = Priority::warning) override {
    diagnostics_ += "teevend: ";
    diagnostics_.append(line);
    diagnostics_ += '\n';
  }

  // Adds tokens to the script.
  void feed(std::string_view more) { input_.append(more); }
  // Keystrokes "typed while the station is busy": the next drain discards
  // them; without a drain they are read before the rest of the script.
  void type_while_busy(std::string keys) { pending_ = std::move(keys); }

  const std::string& output() const { return output_; }
  std::string take_output() { return std::exchange(output_, {}); }
  const std::string& pending() const { return pending_; }
  int clears() const { return clears_; }
  // What the station told the operator, "teevend: ...\n" a line.
  const std::string& diagnostics() const { return diagnostics_; }
  int drains() const { return drains_; }

 private:
  std::string input_;
  std::size_t pos_ = 0;
  std::string output_;
  std::string pending_;
  std::string diagnostics_;
  int clears_ = 0;
  int drains_ = 0;
};

}  // namespace teevend
