// Figure 2, a ticket's disk cost: the time from a new ticket's Enter to the
// station's first port write, with the record files on the real disk, as a
// ratio to a bare write-and-flush of one line in the same folder; and the
// trim of a full log, made after the dispense, beside a bare atomic replace;
// and the audit's write of a request, after the dispense too.
// The runs are interleaved and the medians compared.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "audit/audit.h"
#include "bench/bench.h"
#include "bench/disk_station.h"
#include "platform/files.h"
#include "records/records.h"
#include "tests/support/fault_files.h"
#include "tests/support/sim_station.h"

namespace teevend::bench {
namespace {

// Flushes to disk (file syncs and folder syncs) that one new ticket makes on a
// log of `lines` lines, counted on the file layer: before its balls (the
// append), and after them (the trim).
std::pair<int, int> flushes(int lines) {
  MemFiles mem;
  mem.put(kTicketLog, ticket_log(lines, 'F'));
  FaultFiles counted(mem);
  PendingTrim pending;
  if (filehandling(counted, kTicketLog, "G000000011", kTicketLogMax, Save::add, &pending).found !=
      Found::absent) {
    throw std::runtime_error("the ticket was not logged");
  }
  auto syncs = [&counted] {
    int n = 0;
    for (const std::string& op : counted.log()) n += op.rfind("sync", 0) == 0;
    return n;
  };
  int before = syncs();
  check(trim(counted, kTicketLog, pending));
  return {before, syncs() - before};
}

}  // namespace

void disk_cost(const Options& opt, Report* report) {
  const int rounds = opt.quick ? 31 : 201;
  const int warm_up = 5;
  testing::TempDir parent = scratch_dir(opt, "disk");
  std::string old_cwd = std::filesystem::current_path().string();

  // Folder "append": a log of 500 lines, put back before each ticket, so that
  // each ticket is one append. Folder "trim": a full log of 1000 lines, which
  // every ticket trims, staying at 1000 lines.
  const std::string log500 = ticket_log(500, 'A');
  for (const char* sub : {"append", "trim"}) {
    std::filesystem::create_directory(parent.file(sub));
  }
  auto prepare = [&](const std::string& dir, const std::string& log) {
    enter(dir);
    std::unique_ptr<Files> files = make_posix_files();
    write_flushed(*files, kTicketLog, OpenMode::truncate, log);
    write_flushed(*files, kTestCards, OpenMode::truncate, "---\r\n");
    write_flushed(*files, "BARE.TXT", OpenMode::truncate, "---\r\n");
    check(files->sync_dir());
  };
  prepare(parent.file("append"), log500);
  prepare(parent.file("trim"), ticket_log(1000, 'T'));

  // The append station records its scans: what follows its balls is the
  // audit's write alone. The trim station records none: what follows its
  // balls is the trim alone.
  DiskStation append(parent.file("append"), true);
  DiskStation trim(parent.file("trim"), false);
  const std::string log1000 = ticket_log(1000, 'R');
  std::vector<double> bare_a, ticket_a, audit_a, bare_t, ticket_t, replace_t, trim_t;
  char token[16];
  // Whatever runs right after a flush pays a little of it, so the order of
  // the runs turns from round to round.
  for (int i = 0; i < warm_up + rounds; ++i) {
    bool keep = i >= warm_up;
    std::snprintf(token, sizeof token, "N%08d1", i);

    enter(append.dir);
    double b = 0, t = 0, r = 0, after = 0;
    if (i % 2) b = append.bare_line();
    write_flushed(*append.files, kTicketLog, OpenMode::truncate, log500);
    if (i % 2 == 0) b = append.bare_line();
    t = append.ticket(token, &after);
    if (keep) bare_a.push_back(b), ticket_a.push_back(t), audit_a.push_back(after);

    enter(trim.dir);
    for (int k = 0; k < 3; ++k) {
      switch ((i + k) % 3) {
        case 0:
          b = trim.bare_line();
          break;
        case 1:
          t = trim.ticket(token, &after);
          break;
        case 2:
          r = trim.bare_replace(log1000);
          break;
      }
    }
    if (keep) {
      bare_t.push_back(b), ticket_t.push_back(t), replace_t.push_back(r);
      trim_t.push_back(after);
    }
  }
  enter(old_cwd);

  // The trimmed log on the disk: the 1000 most recent lines, byte for byte.
  const int tickets = warm_up + rounds;
  std::string expected =
      ticket_log(1000, 'T').substr(5 + 12 * static_cast<std::size_t>(tickets - 1));
  for (int i = 0; i < tickets; ++i) {
    std::snprintf(token, sizeof token, "N%08d1", i);
    expected += std::string(token) + "\r\n";
  }
  std::string raw;
  std::unique_ptr<Files> files = make_posix_files();
  check(read_whole(*files, trim.dir + "/" + kTicketLog, &raw));
  if (raw != expected) throw std::runtime_error("the trimmed log is not the last 1000 lines");

  if (append.audit->kept() != 0) throw std::runtime_error("the audit kept events unwritten");
  double ba = median(bare_a), ta = median(ticket_a), aa = median(audit_a);
  double bt = median(bare_t), tt = median(ticket_t), rt = median(replace_t), at = median(trim_t);
  report->row("2 ticket disk cost, 500-line log (append)", fixed(ta / ba, 2) + "x", "<= 1.3x",
              ta / ba <= 1.3);
  report->row("2 ticket disk cost, full 1000-line log", fixed(tt / bt, 2) + "x", "<= 1.3x",
              tt / bt <= 1.3);
  report->info("2   the trim after the dispense", fixed(at / bt, 2) + "x");
  report->info("2   a bare atomic replace of 1000 lines", fixed(rt / bt, 2) + "x");
  report->info("2   the audit's write of a request, after the dispense", fixed(aa / ba, 2) + "x");
  report->info("2   the trim / a bare atomic replace", fixed(at / rt, 2) + "x");
  auto [append_before, append_after] = flushes(500);
  auto [trim_before, trim_after] = flushes(1000);
  report->note("2: flushes to disk per new ticket before its balls / after them: " +
               std::to_string(append_before) + " / " + std::to_string(append_after) +
               " (append), " + std::to_string(trim_before) + " / " + std::to_string(trim_after) +
               " (full log)");
  report->note("2: medians of " + std::to_string(rounds) + " interleaved rounds: bare line " +
               fixed(ba / 1e6, 3) + " / " + fixed(bt / 1e6, 3) + " ms, ticket " +
               fixed(ta / 1e6, 3) + " ms (append), " + fixed(tt / 1e6, 3) +
               " ms (full log); its trim after the dispense " + fixed(at / 1e6, 3) +
               " ms; a bare replace (write, flush, rename, flush the folder) " +
               fixed(rt / 1e6, 3) + " ms; the audit's write of a request (one transaction) " +
               fixed(aa / 1e6, 3) + " ms");
}

}  // namespace teevend::bench
