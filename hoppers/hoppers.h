// Hopper control: the eight output lines and eight switch inputs of the port,
// the refill supervision with its time-out, and the dispensing of a request
// over the working hoppers in round-robin order. What each line and switch
// means is in hoppers/wiring.h.
#pragma once

#include <cstdint>

#include "hoppers/events.h"
#include "hoppers/wiring.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/port.h"

namespace teevend {

inline constexpr int kReloadPolls = 15;

// The eight switch inputs as one reading of the status byte gave them.
struct Switches {
  std::uint8_t bits = 0;
  // Switch state n (1..8): 1 when its bit reads 1.
  int s(int n) const { return (bits & switch_bit(n)) ? 1 : 0; }
  // Hopper 1..4 has a ball at its gate.
  bool ball_ready(int hopper) const { return s(presence_switch(hopper)) == 1; }
};

class Hoppers {
 public:
  // Every line off, the round-robin pointer at hopper 1.
  Hoppers(Port& port, Clock& clock, Console& console);

  // Start-up: every line off and the round-robin pointer at hopper 1, the
  // hoppers without a ball refilled (initload), then 0 written to the port.
  void start();
  // The alert line, on for the whole of a test-card registration.
  void alert(bool on);
  // Writes 0 to the port, every line physically off, and leaves the line
  // states as they are: the end of start-up, and the safe stop.
  void all_off();

  // Switches line `dx` (1..8) on when `st` is 1, off otherwise; a disabled
  // line stays disabled and a line number outside 1..8 changes nothing.
  // Always writes the whole byte to the port. Returns the byte written.
  int dport(int dx, int st);
  // Reads the status byte once.
  Switches inportsw();
  // Polls the presence switches once a second, switching each running hopper
  // off as its switch reads on; after 15 polls every hopper still running is
  // switched off and disabled.
  void reload();
  // Switches on every hopper without a ball ready, supervises their refill,
  // and places the round-robin pointer after the highest disabled hopper.
  void initload();
  // Serves a request of `balls` (1..4; any other count gives nothing) in
  // cycles of at most as many balls as hoppers work.
  void Giveballs(int balls);

  // Who is told what the hoppers did; null for no one.
  void tell(HopperEvents* events) { events_ = events; }

  // Hoppers not disabled.
  int working() const;
  // Hopper 1..4 timed out and stays off until the station restarts.
  bool disabled(int hopper) const;
  // The byte the line states make: bit n-1 set when line n is on.
  std::uint8_t lines() const;

 private:
  // A line's state (the values the station has always given them).
  enum class LineState : int {
    off = 0,
    on = 1,
    disabled = -1,  // hopper lines only, after a time-out, until restart
  };

  static constexpr bool kSolenoid = false;
  static constexpr bool kRun = true;
  // One cycle of `input` balls on `good` working hoppers: solenoid phase,
  // then run phase. `fround` is true once the request's alert pulse was given.
  void dispense(int input, int good, bool& fround);
  // Advances `sched_` to the next idle hopper and announces it.
  void choose(bool run);
  // The working hoppers, with the alert and reduced-capacity lines set to match.
  int recount();
  int running_hoppers() const;

  Port& port_;
  Clock& clock_;
  Console& console_;
  LineState d_[kLines + 1] = {};  // line states d1..d8; index 0 unused
  int sched_ = 1;                 // the hopper chosen last, 1..4
  HopperEvents* events_ = nullptr;
};

}  // namespace teevend
