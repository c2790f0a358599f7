// A station on the simulated hoppers and the virtual clock whose record
// files are on the real disk, each port access stamped: the benchmark's disk
// figures measure a ticket's cost to its first port write with it.
#pragma once

#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "audit/audit.h"
#include "bench/bench.h"
#include "platform/files.h"
#include "tests/support/sim_station.h"

namespace teevend::bench {

inline void check(const Status& s) {
  if (!s.ok()) throw std::runtime_error(s.what);
}

inline void enter(const std::string& dir) {
  if (chdir(dir.c_str()) != 0) throw std::runtime_error("chdir " + dir);
}

// Writes `bytes` to `name` and flushes it, as the record files are written.
inline void write_flushed(Files& files, const std::string& name, OpenMode mode,
                          const std::string& bytes) {
  check(write_file(files, name, mode, bytes));
}

// A station on the virtual clock whose record files are in `dir` on the disk.
struct DiskStation {
  // `audited`: the station records its scans in an audit database in `dir`.
  // `shared`: the registry it claims its tickets in, if any.
  DiskStation(const std::string& dir_path, bool audited, SharedTickets shared = {})
      : dir(dir_path),
        files(make_posix_files()),
        audit(audited ? std::make_unique<Audit>(
                            *files, dir + "/" + kAuditFile, kDefaultAuditDays,
                            [](const std::string& line) { throw std::runtime_error(line); })
                      : nullptr) {
    testing::SimStation plan;
    plan.balls({1'000'000, 1'000'000, 1'000'000, 1'000'000})
        .reload(0)
        .files(*files)
        .unrecorded()
        .shared(shared)
        .port([this](Port& sim) -> Port& {
          return *(stamp = std::make_unique<StampPort>(sim, monotonic_ns));
        });
    if (audit) plan.audit(*audit);
    rig = plan.build();
    enter(dir);
    rig->station.startup();
  }

  // Scans `token` and returns the nanoseconds from its Enter to the first
  // port write; `*after_ns` (when given) gets those from the request's last
  // port access to the end of the pass, the trim's.
  double ticket(const std::string& token, double* after_ns = nullptr) {
    StringConsole& console = rig->console;
    console.feed(token + "\n");
    console.take_output();
    std::size_t mark = stamp->log.size();
    std::int64_t enter_ns = monotonic_ns();
    rig->station.pass();
    std::int64_t end_ns = monotonic_ns();
    for (std::size_t i = mark; i < stamp->log.size(); ++i) {
      if (stamp->log[i].out) {
        double ns = static_cast<double>(stamp->log[i].ns - enter_ns);
        if (after_ns != nullptr) *after_ns = static_cast<double>(end_ns - stamp->log.back().ns);
        stamp->log.clear();
        return ns;
      }
    }
    throw std::runtime_error("ticket " + token + " was not dispensed: " + console.output());
  }

  // One line written and flushed to a file of its own in the same folder.
  double bare_line() {
    std::int64_t start = monotonic_ns();
    write_flushed(*files, "BARE.TXT", OpenMode::append, "B000000001\r\n");
    return static_cast<double>(monotonic_ns() - start);
  }

  // The least a trim can cost: `bytes` replacing a file of their own by one
  // atomic replace, as the ticket log's trim does it, without the station.
  double bare_replace(const std::string& bytes) {
    std::int64_t start = monotonic_ns();
    check(replace_file(*files, "BARE.OLD", "BARE.NEW", bytes));
    return static_cast<double>(monotonic_ns() - start);
  }

  std::string dir;
  std::unique_ptr<Files> files;
  std::unique_ptr<Audit> audit;
  std::unique_ptr<StampPort> stamp;  // between the hoppers and the simulated ones
  std::unique_ptr<testing::SimParts> rig;
};

}  // namespace teevend::bench
