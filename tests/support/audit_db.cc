#include "tests/support/audit_db.h"

#include <gtest/gtest.h>

#include <memory>

#include "audit/audit.h"
#include "platform/sqlite.h"
#include "tests/sql_text.h"

namespace teevend::testing {
namespace {

std::optional<std::int64_t> int_or_null(const Statement& s, int i) {
  if (s.column_null(i)) return std::nullopt;
  return s.column_int(i);
}

std::optional<std::string> text_or_null(const Statement& s, int i) {
  if (s.column_null(i)) return std::nullopt;
  return s.column_text(i);
}

}  // namespace

std::vector<AuditRow> audit_rows(const std::string& dir) {
  std::vector<AuditRow> rows;
  std::unique_ptr<Database> db;
  Status st = open_audit_for_reading(dir + "/" + kAuditFile, &db);
  EXPECT_TRUE(st.ok()) << st.what;
  if (!st.ok()) return rows;
  std::unique_ptr<Statement> q;
  st = db->prepare(test_sql::audit_events, &q);
  EXPECT_TRUE(st.ok()) << st.what;
  if (!st.ok()) return rows;
  for (;;) {
    bool row = false;
    st = q->step(&row);
    EXPECT_TRUE(st.ok()) << st.what;
    if (!st.ok() || !row) break;
    AuditRow r;
    r.id = q->column_int(0);
    r.at = q->column_int(1);
    r.day = q->column_text(2);
    r.kind = q->column_text(3);
    r.token = text_or_null(*q, 4);
    r.asked = int_or_null(*q, 5);
    r.released = int_or_null(*q, 6);
    r.hopper1 = int_or_null(*q, 7);
    r.hopper2 = int_or_null(*q, 8);
    r.hopper3 = int_or_null(*q, 9);
    r.hopper4 = int_or_null(*q, 10);
    r.hopper = int_or_null(*q, 11);
    r.outcome = text_or_null(*q, 12);
    r.detail = text_or_null(*q, 13);
    rows.push_back(std::move(r));
  }
  return rows;
}

std::string audit_query(const std::string& dir, const std::string& sql) {
  std::unique_ptr<Database> db;
  Status st = Database::open(dir + "/" + kAuditFile, Database::Mode::read_only, 2000, &db);
  EXPECT_TRUE(st.ok()) << st.what;
  if (!st.ok()) return {};
  std::unique_ptr<Statement> q;
  st = db->prepare(sql, &q);
  EXPECT_TRUE(st.ok()) << st.what;
  if (!st.ok()) return {};
  bool row = false;
  st = q->step(&row);
  EXPECT_TRUE(st.ok()) << st.what;
  return row ? q->column_text(0) : std::string();
}

void audit_exec(const std::string& dir, const std::string& sql) {
  std::unique_ptr<Database> db;
  Status st = Database::open(dir + "/" + kAuditFile, Database::Mode::read_write, 2000, &db);
  ASSERT_TRUE(st.ok()) << st.what;
  st = db->exec(sql);
  EXPECT_TRUE(st.ok()) << st.what;
}

void audit_exec(const std::string& dir, const std::string& sql,
                const std::vector<std::string>& params) {
  std::unique_ptr<Database> db;
  Status st = Database::open(dir + "/" + kAuditFile, Database::Mode::read_write, 2000, &db);
  ASSERT_TRUE(st.ok()) << st.what;
  std::unique_ptr<Statement> q;
  st = db->prepare(sql, &q);
  ASSERT_TRUE(st.ok()) << st.what;
  for (std::size_t i = 0; i < params.size(); ++i) q->bind(static_cast<int>(i + 1), params[i]);
  st = q->run();
  EXPECT_TRUE(st.ok()) << st.what;
}

std::vector<std::string> scan_kinds(const std::vector<AuditRow>& rows) {
  std::vector<std::string> kinds;
  for (const AuditRow& r : rows) {
    if (r.kind != "start" && r.kind != "stop") kinds.push_back(r.kind);
  }
  return kinds;
}

}  // namespace teevend::testing
