// Hopper control: the eight output lines and eight switch inputs of the port,
// the refill supervision with its time-out, and the dispensing of a request
// over the working hoppers in round-robin order.
//
// Lines: d[1]..d[4] drive hoppers 1..4 (release pulse, then run), d[5] is on
// for the solenoid phase of a cycle, d[6] is the alert, d[7] reduced capacity
// (fewer than four hoppers work), d[8] is on while the switches are polled.
// Switches: s[4]..s[7] are the ball-presence switches SW1..SW4 of hoppers 1..4.
#pragma once

#include <cstdint>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/port.h"

namespace teevend {

// Line states.
inline constexpr int kOff = 0;
inline constexpr int kOn = 1;
inline constexpr int kDisabled = -1;  // hopper lines only, after a time-out, until restart

inline constexpr int kReloadPolls = 15;

class Hoppers {
 public:
  Hoppers(Port& port, Clock& clock, Console& console);

  // Switches line `dx` (1..8) on when `st` is 1, off otherwise; a disabled
  // line stays disabled and a line number outside 1..8 changes nothing.
  // Always writes the whole byte to the port. Returns the byte written.
  int dport(int dx, int st);
  // Writes `byte` to the port without touching the line states.
  void raw_write(std::uint8_t byte);
  // Reads the status byte once into s[1]..s[8]. Returns 0.
  int inportsw();

  // Polls the presence switches once a second, switching each running hopper
  // off as its switch reads on; after 15 polls every hopper still running is
  // switched off and disabled. Returns 0.
  int reload();
  // At start-up: switches on every hopper without a ball ready, supervises
  // their refill, and places the round-robin pointer. Returns 0.
  int initload();

  // Hoppers not disabled.
  int working() const;

  // Serves the request in `sum` in cycles of at most `good` balls.
  void Giveballs();
  // One cycle of `input` balls: solenoid phase, then run phase. Returns 0.
  int dispense();

  // Station state; index 0 of d and s is unused.
  int d[9] = {};
  int s[9] = {};
  int sum = 0;     // balls requested
  int input = 0;   // balls in the current cycle
  int good = 0;    // working hoppers
  int fround = 0;  // 1 once the alert pulse was given for this scan
  int sched = 0;   // the hopper chosen last, 1..4

 private:
  static constexpr bool kSolenoid = false;
  static constexpr bool kRun = true;
  // Advances `sched` to the next idle hopper and announces it.
  void choose(bool run);
  // Recounts `good` and sets the alert and reduced-capacity lines.
  void recount();
  int running_hoppers() const;

  Port& port_;
  Clock& clock_;
  Console& console_;
  unsigned bits_ = 0;
};

}  // namespace teevend
