// Station control: start-up, the main loop, scan input and the service mode
// that registers test cards.
#pragma once

#include <optional>
#include <string>

#include "hoppers/hoppers.h"
#include "platform/console.h"
#include "platform/files.h"
#include "records/records.h"

namespace teevend {

inline constexpr std::size_t kMaxToken = 99;  // longer tokens are cut to their first 99 characters
inline constexpr int kEndOfInput = -1;        // inputscan: no token can be read any more

class Station {
 public:
  // `servcode` is the service code's hash; without one there is no service mode.
  Station(Hoppers& hoppers, Console& console, Files& files, std::optional<std::string> servcode);

  // Clears the screen, shows the banner, brings every line to a known state
  // and refills the hoppers that are not loaded.
  void startup();
  // One pass of the main loop: drain, read one scan, act on it. False once
  // the input has ended.
  bool pass();
  void run() {
    while (pass()) {
    }
  }

  // Discards keystrokes that arrived while the station was busy. Returns 0.
  int kbclrbuffer();
  // Prompts, reads one token into `data`, sets the ball count; runs the
  // test-card registration after the service code. Returns the token's
  // length, 2 after a registration, kEndOfInput at the end of input.
  int inputscan();

  std::string data;  // the last token read
  Found iret = absent;

 private:
  void ticket();
  void register_card();

  Hoppers& h_;
  Console& console_;
  Files& files_;
  std::optional<std::string> servcode_;
};

// The ball count a token asks for, from its last character.
int ball_count(const std::string& token);

}  // namespace teevend
