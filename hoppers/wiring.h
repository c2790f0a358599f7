// How the station is wired to the parallel port: what each output line drives
// and what each status bit reports. The hopper control, the simulated station
// and the installer's line test all read it from here. Pins are those of the
// PC's 25-pin parallel-port connector.
//
// Output lines are numbered 1..8 as dport takes them; line n is bit n-1 of the
// data byte, on pin n+1. Lines 1..4 drive hoppers 1..4 (release pulse, then
// run), line 5 is on for the solenoid phase of a cycle, line 6 is the alert,
// line 7 reduced capacity (fewer than four hoppers work), line 8 is on while
// the switches are polled.
//
// Switch inputs are numbered 1..8 as inportsw reads them; switch n is bit n-1
// of the status byte. Switches 4..7 are the ball-presence switches SW1..SW4 of
// hoppers 1..4 (1 = a ball at the gate); the others are read and not used.
#pragma once

#include <cstdint>

namespace teevend {

inline constexpr int kHoppers = 4;
inline constexpr int kLines = 8;
inline constexpr int kSwitches = 8;

// Lines.
constexpr int hopper_line(int hopper) {
  return hopper;
}
inline constexpr int kSolenoidPhaseLine = 5;
inline constexpr int kAlertLine = 6;
inline constexpr int kReducedCapacityLine = 7;
inline constexpr int kSwitchReadingLine = 8;

// The bit of line `line` (1..8) in the data byte.
constexpr std::uint8_t line_bit(int line) {
  return static_cast<std::uint8_t>(1u << (line - 1));
}
// The bits of the four hopper lines.
inline constexpr std::uint8_t kHopperLineBits = 0x0F;

// Switches: the ball-presence switch of hopper 1..4.
constexpr int presence_switch(int hopper) {
  return hopper + 3;
}
// The bit of switch `n` (1..8) in the status byte.
constexpr std::uint8_t switch_bit(int n) {
  return static_cast<std::uint8_t>(1u << (n - 1));
}
constexpr std::uint8_t presence_bit(int hopper) {
  return switch_bit(presence_switch(hopper));
}

// For the line test and for anyone reading a trace.
struct LineRole {
  int line;          // 1..8
  int pin;           // the connector pin of its data bit
  const char* role;  // what the line drives
};

inline constexpr LineRole kLineRoles[kLines] = {
    {hopper_line(1), 2, "hopper 1"},
    {hopper_line(2), 3, "hopper 2"},
    {hopper_line(3), 4, "hopper 3"},
    {hopper_line(4), 5, "hopper 4"},
    {kSolenoidPhaseLine, 6, "solenoid phase"},
    {kAlertLine, 7, "alert"},
    {kReducedCapacityLine, 8, "reduced capacity"},
    {kSwitchReadingLine, 9, "switch reading"},
};

struct SwitchRole {
  const char* name;  // SW1..SW4
  int bit;           // of the status byte
  int pin;
  int hopper;  // whose ball presence it reports (1 = a ball at the gate)
};

inline constexpr SwitchRole kSwitchRoles[kHoppers] = {
    {"SW1", presence_switch(1) - 1, 15, 1},
    {"SW2", presence_switch(2) - 1, 13, 2},
    {"SW3", presence_switch(3) - 1, 12, 3},
    {"SW4", presence_switch(4) - 1, 10, 4},
};

}  // namespace teevend
