// A stop from outside (a signal) ends whatever the station is doing. The
// platform's blocking calls (the one-second wait, reading a token) throw
// StopRequested once a stop has been asked for; the program's entry catches
// it and takes the single safe-stop path, which switches every line off.
#pragma once

namespace teevend {

struct StopRequested {
  int signal = 0;
};

}  // namespace teevend
