// teevend-report: the daily report of the station's audit record TEEVEND.DB
// in the working directory, read-only, while the station runs or not: as
// text, as CSV, or as one HTML page written to a file.
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/program_io.h"
#include "records/audit.h"
#include "records/report.h"
#include "records/text.h"
#include "station/cli.h"

namespace {

int say(int status, const std::string& text) {
  teevend::write_diagnostic("teevend-report: " + text + "\n");
  return status;
}

// The station's own files, which a report never replaces.
const char* const kStationFiles[] = {
    "TEEVEND.TXT",    "TEEVEND.INI",    "TEEVEND.CFG",        "TEMP.TXT",         "TEEVEND.DB",
    "TEEVEND.DB-wal", "TEEVEND.DB-shm", "TEEVEND.DB-journal", "TEEVEND.CFG.lock",
};

// The station file that `name` is, by its name or as the same file; empty
// when it is none of them.
std::string station_file(teevend::Files& files, const std::string& name) {
  std::string base = teevend::base_name(name);
  teevend::FileInfo target;
  bool exists = files.info(name, &target).ok();
  for (const char* f : kStationFiles) {
    if (base == f) return f;
    teevend::FileInfo info;
    if (exists && files.info(f, &info).ok() && info.same_file(target)) return f;
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (!teevend::open_std_descriptors()) return 2;
  std::vector<teevend::GivenOption> given;
  if (std::optional<int> done =
          teevend::take_command_line(teevend::kReportProgram, argc, argv, &given)) {
    return *done;
  }
  std::optional<std::string> from, to, html;
  bool csv = false;
  for (const teevend::GivenOption& g : given) {
    if (g.name == "from") from = g.value;
    if (g.name == "to") to = g.value;
    if (g.name == "csv") csv = true;
    if (g.name == "html") html = g.value;
  }
  if (csv && html) {
    return teevend::refuse_command_line(teevend::kReportProgram,
                                        "--csv and --html do not go together");
  }

  std::string first, last;
  teevend::Status st =
      teevend::report_range(from, to, teevend::local_day(teevend::calendar_ms()), &first, &last);
  if (!st.ok()) return say(2, st.what);

  std::unique_ptr<teevend::Files> files = teevend::make_posix_files();
  if (html) {
    if (html->empty()) return say(2, "--html needs a file name");
    std::string mine = station_file(*files, *html);
    if (!mine.empty()) {
      return say(2, "will not write the report over " + mine + ", the station's own file");
    }
  }

  const std::string db_name = teevend::kAuditFile;
  teevend::FileInfo info;
  st = files->info(db_name, &info);
  if (st.not_found()) {
    return say(2, "there is no audit record " + db_name + " in " +
                      teevend::folder_of(teevend::absolute_path(db_name)) +
                      "; run teevend-report in the station folder");
  }
  std::unique_ptr<teevend::Database> db;
  if (st.ok()) st = teevend::open_audit_for_reading(db_name, &db);
  if (st.code == EBADMSG) {
    return say(2, db_name + " is not a TEEVEND audit record (" + teevend::shown(st.what) + ")");
  }
  teevend::Report report;
  if (st.ok()) st = teevend::read_report(*db, first, last, &report);
  if (!st.ok()) return say(1, "could not read " + db_name + ": " + teevend::shown(st.what));

  if (!html) {
    teevend::write_output(csv ? teevend::report_csv(report) : teevend::report_text(report));
    return 0;
  }
  st = teevend::replace_file(*files, *html, *html + ".tmp", teevend::report_html(report));
  if (!st.ok()) return say(1, "could not write " + *html + ": " + teevend::shown(st.what));
  return say(0, "report written to " + teevend::absolute_path(*html));
}
