// Fuzzes the audit database as teevend-report reads it: the input is the
// file TEEVEND.DB (the seeds are small valid databases, which the fuzzer
// mutates), written into a scratch folder and read as teevend-report reads
// it, for a month's range. Checked: it is read or refused with a reason,
// never a crash or a hang; a report read has every day of the range, and its
// text and page have no raw control byte in them whatever the file holds.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "audit/audit.h"
#include "platform/sqlite.h"
#include "report/report.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

bool no_control_bytes(const std::string& text) {
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && c != '\n' && c != '\r') || b == 0x7f) return false;
  }
  return true;
}

std::string g_folder;  // the scratch folder, made once

std::string in_folder(const char* name) {
  return g_folder + "/" + name;
}

void put(const std::string& name, const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(name.c_str(), "wb");
  check(f != nullptr, "the scratch file opens");
  check(size == 0 || std::fwrite(data, 1, size, f) == size, "the scratch file is written");
  check(std::fclose(f) == 0, "the scratch file is closed");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/teevend-audit-fuzz-XXXXXX";
  check(mkdtemp(dir) != nullptr, "a scratch folder");
  g_folder = dir;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (const char* companion : {"TEEVEND.DB-wal", "TEEVEND.DB-shm", "TEEVEND.DB-journal"})
    (void)unlink(in_folder(companion).c_str());
  const std::string path = in_folder(teevend::kAuditFile);
  put(path, data, size);
  std::unique_ptr<teevend::Database> db;
  teevend::Status st = teevend::open_audit_for_reading(path, &db);
  if (!st.ok()) {
    check(!st.what.empty(), "refused with a reason");
    return 0;
  }
  teevend::Report report;
  st = teevend::read_report(*db, "2026-12-01", "2026-12-31", &report);
  if (!st.ok()) {
    check(!st.what.empty(), "a failed read says why");
    return 0;
  }
  check(report.days.size() == 31 && report.days.front().day == "2026-12-01" &&
            report.days.back().day == "2026-12-31",
        "every day of the range");
  check(no_control_bytes(teevend::report_text(report)), "the text has no raw control byte");
  (void)teevend::report_csv(report);
  check(no_control_bytes(teevend::report_html(report)), "the page has no raw control byte");
  return 0;
}
