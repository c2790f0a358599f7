// What the machine is called.
#pragma once

#include <string>

namespace teevend {

// The host name (gethostname); empty when it cannot be told.
std::string host_name();

}  // namespace teevend
