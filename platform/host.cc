#include "platform/host.h"

#include <limits.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

namespace teevend {

std::string host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

bool random_bytes(void* out, std::size_t size, std::string* why) {
  auto* at = static_cast<unsigned char*>(out);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = getrandom(at + done, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *why = std::string("the kernel's random source: ") + (n < 0 ? strerror(errno) : "no bytes");
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace teevend
