// teevend-report: the daily report of the station's audit record TEEVEND.DB
// in the working directory, read-only, while the station runs or not: as
// text, as CSV, or as one HTML page written to a file. With --range, the
// same for every station of the shared ticket registry, from the registry.
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audit/audit.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/pg.h"
#include "platform/posix.h"
#include "platform/program_io.h"
#include "platform/stop.h"
#include "programs/cli.h"
#include "records/text.h"
#include "report/report.h"
#include "settings/settings.h"

namespace {

// How long the registry may take to answer each step of a range report.
constexpr int kAnswerSeconds = 10;
// The furthest ahead of UTC that any place's clocks are: 14 hours.
constexpr int kLatestZone = 14 * 3600;

int say(int status, const std::string& text) {
  teevend::write_diagnostic("teevend-report: " + text + "\n", teevend::Priority::error);
  return status;
}

// The station's own file that `name` is, by its name in any folder or as
// the same file; empty when it is none of them.
std::string station_file(teevend::Files& files, const std::string& name) {
  const char* own = teevend::station_file_at(files, name, teevend::ByName::anywhere);
  return own != nullptr ? own : "";
}

// The registry's connection string: --registry, or registry in TEEVEND.CFG;
// or the exit status.
std::optional<int> find_registry(teevend::Files& files, const std::optional<std::string>& given,
                                 std::string* conninfo) {
  std::string error;
  switch (teevend::find_registry(files, given, conninfo, &error)) {
    case teevend::RegistryFound::found:
      return std::nullopt;
    case teevend::RegistryFound::bad_given:
      return teevend::refuse_command_line(teevend::kReportProgram, error);
    case teevend::RegistryFound::bad_settings:
    case teevend::RegistryFound::none:
      break;
  }
  return say(2, error);
}

// Reads the range report from the registry `conninfo`; or the exit status.
std::optional<int> read_range(const std::string& conninfo, const teevend::RangeAsked& asked,
                              teevend::RangeReport* report) {
  const std::int64_t answer_ns = std::int64_t{kAnswerSeconds} * 1'000'000'000;
  teevend::PgConnection::Options options{conninfo, teevend::kReportProgram.name};
  std::unique_ptr<teevend::PgConnection> conn;
  teevend::Status st =
      teevend::PgConnection::connect(options, teevend::monotonic_ns() + answer_ns, &conn);
  bool connected = st.ok();
  if (connected) st = teevend::read_range_report(*conn, asked, answer_ns, report);
  if (st.ok()) return std::nullopt;
  if (st.rejected()) return say(2, st.what);
  const std::string where = " (registry " + teevend::mask_conninfo(conninfo) + ")";
  if (st.timed_out()) {
    return say(1, "the registry did not answer within " + std::to_string(kAnswerSeconds) +
                      " seconds" + where);
  }
  if (st.not_found()) {
    return say(1, teevend::shown(st.what) + where + "; teevend-registry init makes the registry");
  }
  if (st.refused() && connected) {
    return say(1, teevend::shown(st.what) + where +
                      "; the range report reads the registry's tables: run it as their owner or "
                      "as a role given SELECT on them");
  }
  return say(1, teevend::shown(st.what) + where);
}

// Copies the record `db` to `target` the safe way: a new scratch file
// beside it (none of SQLite's own left there by a crash), flushed, given
// the record's permissions (it holds the same tokens), then renamed over
// `target` and the rename flushed. A failure leaves `target` as it was.
teevend::Status write_backup(teevend::Files& files, teevend::Database& db,
                             const std::string& target, const teevend::FileInfo& record) {
  const std::string scratch = target + ".tmp";
  for (const std::string& n : {scratch, scratch + "-journal", scratch + "-wal", scratch + "-shm"}) {
    teevend::Status st = files.remove(n);
    if (!st.ok() && !st.not_found()) return st;
  }
  teevend::Status st = db.backup_to(scratch);
  std::unique_ptr<teevend::File> copy;
  if (st.ok()) st = files.open(scratch, teevend::OpenMode::read, &copy);
  teevend::FileInfo made;
  if (st.ok()) st = files.info(scratch, &made);
  if (st.ok()) st = copy->set_owner(made.uid, made.gid, record.mode & 0666);
  if (st.ok()) st = copy->sync();
  if (copy) {
    teevend::Status closed = copy->close();
    if (st.ok()) st = closed;
  }
  if (st.ok()) st = files.rename(scratch, target);
  if (!st.ok()) {
    // The first failure is the one told; SQLite's own files of the scratch
    // copy go with it.
    for (const std::string& n :
         {scratch, scratch + "-journal", scratch + "-wal", scratch + "-shm"}) {
      (void)files.remove(n);
    }
    return st;
  }
  return files.sync_dir(teevend::folder_of(target));
}

// What the command line asked for.
struct Asked {
  std::optional<std::string> from, to, html, registry, backup;
  bool csv = false, range = false;
};

// Reads the command line into `*a`; or the exit status.
std::optional<int> take_options(int argc, char** argv, Asked* a) {
  std::vector<teevend::GivenOption> given;
  if (std::optional<int> done =
          teevend::take_command_line(teevend::kReportProgram, argc, argv, &given)) {
    return *done;
  }
  for (const teevend::GivenOption& g : given) {
    if (g.name == "range") a->range = true;
    if (g.name == "registry") a->registry = g.value;
    if (g.name == "from") a->from = g.value;
    if (g.name == "to") a->to = g.value;
    if (g.name == "csv") a->csv = true;
    if (g.name == "html") a->html = g.value;
    if (g.name == "backup") a->backup = g.value;
  }
  if (a->backup && given.size() > 1) {
    return teevend::refuse_command_line(teevend::kReportProgram, "--backup goes alone");
  }
  if (a->csv && a->html) {
    return teevend::refuse_command_line(teevend::kReportProgram,
                                        "--csv and --html do not go together");
  }
  if (a->registry && !a->range) {
    return teevend::refuse_command_line(teevend::kReportProgram, "--registry goes with --range");
  }
  return std::nullopt;
}

// The file `name` (given to `option`) that the program is to write its
// `what` ("report", "backup") to, through scratch names up to `suffix` characters longer,
// checked before anything is read: never one of the station's own, by the
// name or by where its symlinks lead (`*target`), never through another
// user's link in a sticky folder, never over what is not a regular file;
// in a folder that may be written. Or the exit status.
std::optional<int> check_written_file(teevend::Files& files, const std::string& option,
                                      const std::string& name, const char* what, std::size_t suffix,
                                      std::string* target) {
  if (name.empty()) return say(2, option + " needs a file name");
  teevend::Status st = teevend::check_target(files, name, suffix, target);
  if (st.code == EPERM) {
    return say(2, std::string("will not write the ") + what + " through " + teevend::shown(name) +
                      ": " + teevend::shown(st.what));
  }
  for (const std::string& n : {name, *target}) {
    std::string mine = station_file(files, n);
    if (!mine.empty()) {
      return say(2, std::string("will not write the ") + what + " over " + mine +
                        ", the station's own file");
    }
  }
  if (st.code == EISDIR || st.code == EINVAL) {
    return say(2, std::string("will not write the ") + what + " over " + teevend::shown(name) +
                      ": it is not a regular file");
  }
  if (!st.ok())
    return say(1, "could not write " + teevend::shown(name) + ": " + teevend::shown(st.what));
  return std::nullopt;
}

// The files the program is to write, checked before anything is read
// (`*backup_target`: the file the backup's name leads to); or the exit status.
std::optional<int> check_targets(teevend::Files& files, const Asked& a,
                                 std::string* backup_target) {
  std::string page;
  if (a.html) {
    if (std::optional<int> done = check_written_file(files, "--html", *a.html, "report", 4, &page))
      return done;
  }
  // The backup's scratch names: <target>.tmp, and SQLite's -journal, -wal, -shm beside it.
  if (a.backup) {
    if (std::optional<int> done = check_written_file(files, "--backup", *a.backup, "backup",
                                                     std::strlen(".tmp-journal"), backup_target)) {
      return done;
    }
    // The station refuses a file of its own with two names; the backup
    // leaves such a name alone too (the other may be a station's record).
    teevend::FileInfo there;
    if (files.info(*backup_target, &there).ok() && there.links > 1) {
      return say(2, "will not write the backup over " + teevend::shown(*a.backup) + ": it has " +
                        std::to_string(there.links) + " names (hard links)");
    }
  }
  return std::nullopt;
}

// The report as asked: the text or the CSV on standard output, or the page
// written to the --html file.
int deliver(teevend::Files& files, const Asked& a, const std::function<std::string()>& text,
            const std::function<std::string()>& csv, const std::function<std::string()>& page) {
  if (!a.html) {
    teevend::Status st = teevend::write_output(a.csv ? csv() : text());
    if (!st.ok()) return say(1, "could not write the report: " + st.what);
    return 0;
  }
  teevend::Status st = teevend::replace_file(files, *a.html, *a.html + ".tmp", page());
  if (!st.ok()) return say(1, "could not write " + *a.html + ": " + teevend::shown(st.what));
  return say(0, "report written to " + teevend::absolute_path(*a.html));
}

int range_report(teevend::Files& files, const Asked& a, std::int64_t now) {
  std::string conninfo;
  if (std::optional<int> done = find_registry(files, a.registry, &conninfo)) return *done;
  teevend::RangeReport report;
  if (std::optional<int> done = read_range(conninfo, {a.from, a.to, now}, &report)) return *done;
  return deliver(
      files, a, [&] { return teevend::range_text(report); },
      [&] { return teevend::range_csv(report); }, [&] { return teevend::range_html(report); });
}

// The station's own report (or its backup) from TEEVEND.DB here.
int station_report(teevend::Files& files, const Asked& a, std::int64_t now,
                   const std::string& backup_target) {
  const std::string db_name = teevend::kAuditFile;
  teevend::FileInfo info;
  teevend::Status st = files.info(db_name, &info);
  if (st.not_found()) {
    return say(2, "there is no audit record " + db_name + " in " +
                      teevend::folder_of(teevend::absolute_path(db_name)) +
                      "; run teevend-report in the station folder");
  }
  if (st.ok()) st = teevend::check_audit_files(files, db_name);
  if (st.code == EINVAL) {
    // Never handed to SQLite: a FIFO would block the report, a folder fail
    // it with a cause that names neither.
    return say(2, teevend::shown(st.what) + "; the audit record is read from regular files only");
  }
  std::unique_ptr<teevend::Database> db;
  if (st.ok()) st = teevend::open_audit_for_reading(db_name, &db);
  if (st.code == EBADMSG) {
    return say(2, db_name + " is not a TEEVEND audit record (" + teevend::shown(st.what) + ")");
  }
  if (st.code == ENOTSUP) return say(2, teevend::shown(st.what));
  if (st.ok() && a.backup) {
    st = write_backup(files, *db, backup_target, info);
    if (!st.ok()) return say(1, "could not write " + *a.backup + ": " + teevend::shown(st.what));
    return say(0, db_name + " copied to " + teevend::absolute_path(backup_target));
  }
  std::string today;
  if (st.ok()) st = teevend::station_today(*db, now, &today);
  if (!st.ok()) return say(1, "could not read " + db_name + ": " + teevend::shown(st.what));
  std::string first, last;
  st = teevend::report_range(a.from, a.to, today, &first, &last);
  if (!st.ok()) return say(2, st.what);
  teevend::Report report;
  st = teevend::read_report(*db, first, last, &report);
  if (!st.ok()) return say(1, "could not read " + db_name + ": " + teevend::shown(st.what));
  return deliver(
      files, a, [&] { return teevend::report_text(report); },
      [&] { return teevend::report_csv(report); }, [&] { return teevend::report_html(report); });
}

}  // namespace

int main(int argc, char** argv) {
  if (!teevend::open_std_descriptors()) return 2;
  teevend::ignore_file_size_signal();
  Asked a;
  if (std::optional<int> done = take_options(argc, argv, &a)) return *done;
  // Each station's today is its own, which its record tells (in a range
  // report, each station's latest event). A range's dates are checked
  // before anything is read, against the latest today a station may have.
  const std::int64_t now = teevend::calendar_ms();
  if (a.range) {
    std::string first, last;
    teevend::Status st =
        teevend::report_range(a.from, a.to, teevend::zone_day(now, kLatestZone), &first, &last);
    if (!st.ok()) return say(2, st.what);
  }
  std::unique_ptr<teevend::Files> files = teevend::make_posix_files();
  std::string backup_target;
  if (std::optional<int> done = check_targets(*files, a, &backup_target)) return *done;
  return a.range ? range_report(*files, a, now) : station_report(*files, a, now, backup_target);
}
