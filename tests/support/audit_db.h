// The audit database of a station folder, read back for a test: every event
// as a row of text columns, and sums over them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace teevend::testing {

struct AuditRow {
  std::int64_t id = 0;
  std::int64_t at = 0;
  std::string day, kind;
  std::optional<std::string> token;
  std::optional<std::int64_t> asked, released, hopper1, hopper2, hopper3, hopper4, hopper;
  std::optional<std::string> outcome, detail;
  std::int64_t from(int h) const {
    const std::optional<std::int64_t>* c[] = {&hopper1, &hopper2, &hopper3, &hopper4};
    return c[h - 1]->value_or(0);
  }
};

// The events of `<dir>/TEEVEND.DB`, oldest first; a failure to read it fails
// the test that calls this (an empty list is returned).
std::vector<AuditRow> audit_rows(const std::string& dir);
// The first column of the first row of `sql` on `<dir>/TEEVEND.DB`, as text.
std::string audit_query(const std::string& dir, const std::string& sql);

// Runs `sql` on `<dir>/TEEVEND.DB`, which it writes.
void audit_exec(const std::string& dir, const std::string& sql);
// Runs the one statement `sql` on `<dir>/TEEVEND.DB` with `params` bound to
// ?1, ?2, ... as text (which a column of INTEGER affinity keeps as a number).
void audit_exec(const std::string& dir, const std::string& sql,
                const std::vector<std::string>& params);

// The kinds of `rows`, in order, less start and stop.
std::vector<std::string> scan_kinds(const std::vector<AuditRow>& rows);

}  // namespace teevend::testing
