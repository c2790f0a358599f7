// teevend: the controller of an unattended ball-dispensing station.
#include <optional>

#include "platform/files.h"
#include "programs/cli.h"
#include "station/startup.h"

int main(int argc, char** argv) {
  if (!teevend::open_std_descriptors()) return 2;
  if (std::optional<int> done = teevend::take_command_line(teevend::kStationProgram, argc, argv)) {
    return *done;
  }
  return teevend::teevend_main();
}
