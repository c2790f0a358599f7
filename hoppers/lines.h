// What each line of the port drives and what each status bit reports, as the
// station is wired: for the installer's line test and for anyone reading a
// trace. Pins are those of the PC's 25-pin parallel-port connector.
#pragma once

namespace teevend {

struct LineRole {
  int line;          // d1..d8
  int pin;           // data bit line-1 is on this pin
  const char* role;  // what the line drives
};

inline constexpr LineRole kLineRoles[8] = {
    {1, 2, "hopper 1"},         {2, 3, "hopper 2"},       {3, 4, "hopper 3"},
    {4, 5, "hopper 4"},         {5, 6, "solenoid phase"}, {6, 7, "alert"},
    {7, 8, "reduced capacity"}, {8, 9, "switch reading"},
};

struct SwitchRole {
  const char* name;  // SW1..SW4
  int bit;           // of the status byte
  int pin;
  int hopper;  // whose ball presence it reports (1 = a ball at the gate)
};

inline constexpr SwitchRole kSwitchRoles[4] = {
    {"SW1", 3, 15, 1},
    {"SW2", 4, 13, 2},
    {"SW3", 5, 12, 3},
    {"SW4", 6, 10, 4},
};

}  // namespace teevend
