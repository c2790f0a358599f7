// teevend: the controller of an unattended ball-dispensing station.
#include "platform/files.h"
#include "station/startup.h"

int main() {
  if (!teevend::open_std_descriptors()) return 2;
  return teevend::teevend_main();
}
