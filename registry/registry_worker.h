// The registry's worker, a thread beside the main loop that is never in a
// customer's way: it delivers the claims in the outbox (tickets honoured
// while the registry did not answer) in their order, ships the audit's events
// to the registry, keeps the station's last contact fresh, learns the double
// uses this station is a side of and, after start-up and whenever the audit
// database was started anew, checks the ticket log against the registry by
// content: every ticket of the log claimed, and this station's claims that
// the log does not hold found (tickets claimed and never dispensed, which an
// attendant must make good). What the registry refuses of one item is set
// aside, never in the way of the items behind it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/waker.h"
#include "registry/outage.h"

namespace teevend {

class Registry;

class RegistryWorker {
 public:
  // Starts the worker for the registry `conninfo` as station `station`; the
  // audit database and the ticket log are in the working directory, read
  // through `files`; the time is asked of `clock`. `run` is this start's
  // random number, which the station's claims carry. `timeout_s` bounds
  // each call to the registry.
  // It sleeps in `waker` between its rounds: a poke tells it there is work
  // (a claim was queued, events were written). What the registry tells of
  // the range's rule (it takes only issued tickets) goes to
  // `*range_issued_required`, when given. `key` is the key the station
  // proves its name with (registry.key; empty: none). `outage` (when given)
  // is shared with the ticket desk, so that the registry's return is told
  // once.
  RegistryWorker(Files& files, Clock& clock, std::string conninfo, std::string station,
                 int timeout_s, std::int64_t run, Waker& waker,
                 std::atomic<bool>* range_issued_required = nullptr, std::string key = {},
                 RegistryOutage* outage = nullptr);
  ~RegistryWorker();  // stops it
  RegistryWorker(const RegistryWorker&) = delete;
  RegistryWorker& operator=(const RegistryWorker&) = delete;

  // Ends the worker: a call to the registry in progress is cut off, and
  // what is left waits in the outbox for the next start.
  void stop();

 private:
  void run();

  Files& files_;
  Clock& clock_;
  std::string conninfo_;
  std::string station_;
  int timeout_s_;
  std::int64_t run_;
  Waker& waker_;
  std::atomic<bool>* range_issued_required_;
  std::string key_;
  RegistryOutage* outage_;
  std::thread thread_;
};

}  // namespace teevend
