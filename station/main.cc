// teevend: the controller of an unattended ball-dispensing station.
#include "station/startup.h"

int main() {
  return teevend::teevend_main();
}
