// The base of the platform's interfaces (Port, Clock, Console, File, Files,
// Lock): each is made once and handed down by reference, is never copied, and
// is destroyed through the interface.
#pragma once

namespace teevend {

class Interface {
 public:
  Interface(const Interface&) = delete;
  Interface& operator=(const Interface&) = delete;
  virtual ~Interface() = default;

 protected:
  Interface() = default;
};

}  // namespace teevend
