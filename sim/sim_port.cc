#include "sim/sim_port.h"

#include "hoppers/wiring.h"

namespace teevend {
namespace {
constexpr std::uint8_t kSolenoidPhase = line_bit(kSolenoidPhaseLine);
}

SimPort::SimPort(Clock& clock, const SimConfig& config) : clock_(clock), last_ms_(clock.now_ms()) {
  for (int i = 0; i < 4; ++i) {
    hoppers_[i].gate = config.loaded[i] != 0;
    hoppers_[i].reservoir = config.balls[i];
    hoppers_[i].reload_ms = std::int64_t{config.reload_s[i]} * 1000;
  }
}

void SimPort::advance() {
  std::int64_t now = clock_.now_ms();
  std::int64_t elapsed = now - last_ms_;
  last_ms_ = now;
  if (lines_ & kSolenoidPhase) return;
  for (int i = 0; i < 4; ++i) {
    Hopper& h = hoppers_[i];
    if (!(lines_ & line_bit(hopper_line(i + 1))) || h.gate || h.reservoir == 0 || h.jammed)
      continue;
    h.run_ms += elapsed;
    if (h.run_ms >= h.reload_ms) {
      h.gate = true;
      --h.reservoir;
      h.run_ms = 0;
    }
  }
}

void SimPort::write_data(std::uint8_t byte) {
  advance();
  if (byte & kSolenoidPhase) {
    std::uint8_t switched_on = byte & ~lines_ & kHopperLineBits;
    for (int i = 0; i < 4; ++i) {
      if ((switched_on & line_bit(hopper_line(i + 1))) && hoppers_[i].gate) {
        hoppers_[i].gate = false;
        ++hoppers_[i].released;
      }
    }
  }
  lines_ = byte;
}

std::uint8_t SimPort::read_status() {
  advance();
  std::uint8_t status = 0;
  for (int i = 0; i < 4; ++i) {
    if (hoppers_[i].gate) status |= presence_bit(i + 1);
  }
  return status;
}

long SimPort::total_released() const {
  long n = 0;
  for (const Hopper& h : hoppers_) n += h.released;
  return n;
}

std::string SimPort::report() const {
  std::string text = "simulated station: balls released:";
  for (int i = 0; i < 4; ++i) {
    text += " hopper " + std::to_string(i + 1) + ": " + std::to_string(hoppers_[i].released);
    text += i < 3 ? "," : "\n";
  }
  return text;
}

}  // namespace teevend
