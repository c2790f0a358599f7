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

int Hoppers::dport(int dx, int st) {
  if (dx >= 1 && dx <= 8) {
    if (st == 1) {
      if (d[dx] == kOff) d[dx] = kOn;
    } else if (d[dx] == kOn) {
      d[dx] = kOff;
    }
  }
  int byte = 0;
  for (int line = 1; line <= 8; ++line) {
    if (d[line] == kOn) byte |= 1 << (line - 1);
  }
  port_.write_data(static_cast<std::uint8_t>(byte));
  return byte;
}

void Hoppers::raw_write(std::uint8_t byte) {
  port_.write_data(byte);
}

int Hoppers::inportsw() {
  for (int i = 1; i <= 8; ++i) s[i] = 0;
  bits_ = port_.read_status();
  for (int i = 1; i <= 8; ++i) s[i] = (bits_ >> (i - 1)) & 1u;
  return 0;
}

int Hoppers::running_hoppers() const {
  int n = 0;
  for (int h = 1; h <= 4; ++h) n += d[h] == kOn;
  return n;
}

int Hoppers::reload() {
  dport(8, 1);
  bool ok = false;
  for (int poll = 1; poll <= kReloadPolls && !ok; ++poll) {
    inportsw();
    for (int h = 1; h <= 4; ++h) {
      if (s[h + 3] == 1 && d[h] == kOn) {
        dport(h, 0);
        console_.write("RELOADED Solenoid/Hopper #" + number(h) + ". Ball Presence SW" + number(h) +
                       " ON.\r\n");
      }
    }
    if (running_hoppers() == 0) {
      console_.write("=OK=\r\n");
      ok = true;
    } else {
      clock_.wait_second();
    }
  }
  dport(8, 0);
  if (ok) return 0;
  for (int h = 1; h <= 4; ++h) {
    if (d[h] == kOn) {
      dport(h, 0);
      d[h] = kDisabled;
      console_.write("Hopper #" + number(h) + " TIMEOUT! Disabled!\r\n");
      console_.diagnostic("hopper " + number(h) + ": refill: no ball at its gate after " +
                          number(kReloadPolls) + " polls; disabled until the station restarts");
    }
  }
  return 0;
}

int Hoppers::initload() {
  dport(8, 1);
  inportsw();
  for (int h = 1; h <= 4; ++h) {
    if (s[h + 3] == 0) {
      dport(h, 1);
      console_.write("RUN INITIALIZE Hopper #" + number(h) + ".\r\n");
    }
  }
  console_.write("\r\nReloading.  Please wait....\r\n");
  reload();
  for (int h = 1; h <= 4; ++h) {
    if (d[h] == kDisabled) sched = h;
  }
  return 0;
}

int Hoppers::working() const {
  int n = 4;
  for (int h = 1; h <= 4; ++h) n -= d[h] == kDisabled;
  return n;
}

void Hoppers::recount() {
  good = working();
  if (good == 0) {
    console_.write("ALL HOPPERS EMPTY\r\n");
    console_.diagnostic("all hoppers are out of service: nothing dispensed");
    dport(6, 1);
  }
  if (good < 4) dport(7, 1);
}

void Hoppers::Giveballs() {
  // A request's first wait is a whole second after its first write, however
  // soon after the last request it begins.
  clock_.restart_rhythm();
  if (sum > 4) sum = 0;
  if (sum < 1) sum = 0;
  recount();
  while (sum > 0 && good > 0) {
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
    dispense();
    console_.write("Reloading.  Please wait....\r\n");
    reload();
    clock_.wait_second();
    recount();
  }
}

void Hoppers::choose(bool run) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (++sched > 4) sched = 1;
    if (d[sched] == kOff) {
      console_.write(run ? "RUN  Hopper #" + number(sched) + "!\r\n"
                         : "Solenoid " + number(sched) + " Energized!\r\n");
      return;
    }
  }
}

int Hoppers::dispense() {
  int xtempsched = sched;
  dport(5, 1);
  clock_.wait_second();
  for (int i = 0; i < input; ++i) {
    choose(kSolenoid);
    dport(sched, 1);
    clock_.wait_second();
    dport(sched, 0);
  }
  clock_.wait_second();
  dport(5, 0);
  clock_.wait_second();
  if (good < 4 && fround == 0) {
    dport(6, 1);
    clock_.wait_second();
    dport(6, 0);
    clock_.wait_second();
    fround = 1;
  }
  sched = xtempsched;
  for (int i = 0; i < input; ++i) {
    choose(kRun);
    dport(sched, 1);
  }
  return 0;
}

}  // namespace teevend
