/*
 * Turns a request for balls into timed writes of one output byte, and takes a hopper out of
 * service when its refill runs out of polls. Each line change goes through dport, which updates
 * the states in `d_` and writes the byte built from them. Giveballs splits a request into cycles;
 * dispense pulses and then runs the chosen hoppers, and reload stops them as their switches read
 * on. `start` has to come first, since it finds the hoppers that need a refill.
 */
#include "hoppers/hoppers.h"

#include <string>

namespace teevend {
namespace {

std::string number(int n) {
  return std::to_string(n);
}

}  // namespace

Hoppers::Hoppers(Port& port, Clock& clock, Console& console)
    : port_(port), clock_(clock), console_(console) {}

void Hoppers::start() {
  sched_ = 1;
  // Set directly because dport never lifts a disabled state; this is where a timed-out hopper
  // comes back into use.
  for (int line = 1; line <= kLines; ++line) d_[line] = LineState::off;
  initload();
  all_off();
}

void Hoppers::alert(bool on) {
  dport(kAlertLine, on ? 1 : 0);
}

void Hoppers::all_off() {
  port_.write_data(0);
}

int Hoppers::dport(int dx, int st) {
  if (dx >= 1 && dx <= kLines) {
    if (st == 1) {
      if (d_[dx] == LineState::off) d_[dx] = LineState::on;
    } else if (d_[dx] == LineState::on) {
      d_[dx] = LineState::off;
    }
  }
  std::uint8_t byte = lines();
  port_.write_data(byte);
  return byte;
}

std::uint8_t Hoppers::lines() const {
  std::uint8_t byte = 0;
  for (int line = 1; line <= kLines; ++line) {
    if (d_[line] == LineState::on) byte |= line_bit(line);
  }
  return byte;
}

Switches Hoppers::inportsw() {
  return Switches{port_.read_status()};
}

int Hoppers::running_hoppers() const {
  int n = 0;
  for (int h = 1; h <= kHoppers; ++h) n += d_[hopper_line(h)] == LineState::on;
  return n;
}

void Hoppers::reload() {
  dport(kSwitchReadingLine, 1);
  bool ok = false;
  for (int poll = 1; poll <= kReloadPolls && !ok; ++poll) {
    Switches sw = inportsw();
    for (int h = 1; h <= kHoppers; ++h) {
      if (sw.ball_ready(h) && d_[hopper_line(h)] == LineState::on) {
        dport(hopper_line(h), 0);
        console_.write("RELOADED Solenoid/Hopper #" + number(h) + ". Ball Presence SW" + number(h) +
                       " ON.\r\n");
      }
    }
    // With no hopper running, this succeeds on the first poll without waiting.
    if (running_hoppers() == 0) {
      console_.write("=OK=\r\n");
      ok = true;
    } else {
      clock_.wait_second();
    }
  }
  dport(kSwitchReadingLine, 0);
  if (ok) return;
  for (int h = 1; h <= kHoppers; ++h) {
    if (d_[hopper_line(h)] == LineState::on) {
      // Off goes first: dport writes the cleared bit to the port, while the assignment after it
      // changes only the state.
      dport(hopper_line(h), 0);
      d_[hopper_line(h)] = LineState::disabled;
      console_.write("Hopper #" + number(h) + " TIMEOUT! Disabled!\r\n");
      if (events_ != nullptr) events_->hopper_timed_out(h);
      console_.diagnostic("hopper " + number(h) + ": refill: no ball at its gate after " +
                          number(kReloadPolls) + " polls; disabled until the station restarts");
    }
  }
}

void Hoppers::initload() {
  dport(kSwitchReadingLine, 1);
  Switches sw = inportsw();
  for (int h = 1; h <= kHoppers; ++h) {
    if (!sw.ball_ready(h)) {
      dport(hopper_line(h), 1);
      console_.write("RUN INITIALIZE Hopper #" + number(h) + ".\r\n");
    }
  }
  console_.write("\r\nReloading.  Please wait....\r\n");
  reload();
  for (int h = 1; h <= kHoppers; ++h) {
    // choose advances before it looks, so with hopper 2 disabled the search begins at 3. With none
    // disabled the pointer stays at 1 and hopper 2 is tried first.
    if (disabled(h)) sched_ = h;
  }
}

bool Hoppers::disabled(int hopper) const {
  return d_[hopper_line(hopper)] == LineState::disabled;
}

int Hoppers::working() const {
  int n = kHoppers;
  for (int h = 1; h <= kHoppers; ++h) n -= disabled(h);
  return n;
}

// Only ever switches its lines on; the reduced-capacity line stays on until `start` clears the
// states.
int Hoppers::recount() {
  int good = working();
  if (good == 0) {
    console_.write("ALL HOPPERS EMPTY\r\n");
    console_.diagnostic("all hoppers are out of service: nothing dispensed");
    if (events_ != nullptr) events_->all_hoppers_out();
    dport(kAlertLine, 1);
  }
  if (good < kHoppers) dport(kReducedCapacityLine, 1);
  return good;
}

void Hoppers::Giveballs(int balls) {
  // A request's first wait is a whole second after its first write, however
  // soon after the last request it begins.
  clock_.restart_rhythm();
  int sum = balls;  // balls still to give
  if (sum > 4) sum = 0;
  if (sum < 1) sum = 0;
  // The alert pulse is given once a request; a scan makes one request at most.
  bool fround = false;
  int good = recount();
  while (sum > 0 && good > 0) {
    int input;  // balls in this cycle
    // Four balls on three working hoppers give a cycle of 3, then one of 1.
    if (good < sum) {
      input = good;
      sum -= good;
    } else {
      input = sum;
      sum = 0;
    }
    console_.write("We have " + number(good) + " current working hopper(s).\r\n");
    if (sum == 0) {
      console_.write("Dispensing all " + number(input) + " ball(s) requested.\r\n");
    } else {
      console_.write("Dispensing only " + number(input) + " ball(s) then another " + number(sum) +
                     " ball(s) on next reload.\r\n");
    }
    dispense(input, good, fround);
    console_.write("Reloading.  Please wait....\r\n");
    reload();
    clock_.wait_second();
    // reload may have disabled hoppers, so the next cycle is sized afresh; at zero the remaining
    // balls are not given.
    good = recount();
  }
}

void Hoppers::choose(bool run) {
  // Four steps visit each hopper once; if none is idle, the pointer is back where it began.
  for (int attempt = 0; attempt < kHoppers; ++attempt) {
    if (++sched_ > kHoppers) sched_ = 1;
    if (d_[hopper_line(sched_)] == LineState::off) {
      console_.write(run ? "RUN  Hopper #" + number(sched_) + "!\r\n"
                         : "Solenoid " + number(sched_) + " Energized!\r\n");
      return;
    }
  }
}

void Hoppers::dispense(int input, int good, bool& fround) {
  int xtempsched = sched_;
  dport(kSolenoidPhaseLine, 1);
  clock_.wait_second();
  for (int i = 0; i < input; ++i) {
    choose(kSolenoid);
    dport(hopper_line(sched_), 1);
    if (events_ != nullptr) events_->ball_released(sched_);
    clock_.wait_second();
    dport(hopper_line(sched_), 0);
  }
  clock_.wait_second();
  dport(kSolenoidPhaseLine, 0);
  clock_.wait_second();
  if (good < kHoppers && !fround) {
    dport(kAlertLine, 1);
    clock_.wait_second();
    dport(kAlertLine, 0);
    clock_.wait_second();
    fround = true;
  }
  // Rewinding makes the run phase choose the same hoppers that were pulsed. From 3 with hopper 1
  // disabled, two balls pulse 4 and 2, then run 4 and 2. Their lines stay on for reload to switch
  // off.
  sched_ = xtempsched;
  for (int i = 0; i < input; ++i) {
    choose(kRun);
    dport(hopper_line(sched_), 1);
  }
}

}  // namespace teevend
