#include "station/registry_worker.h"

#include <algorithm>
#include <cerrno>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/posix.h"
#include "platform/sqlite.h"
#include "records/audit.h"
#include "records/records.h"
#include "records/registry.h"

namespace teevend {
namespace {

constexpr std::int64_t kRoundMs = 2'000;          // between rounds while all is well
constexpr std::int64_t kLongestPauseMs = 10'000;  // between tries while the registry is away
constexpr int kBatch = 200;                       // claims or events a round sends at most

void tell(const std::string& line) {
  write_diagnostic("teevend: " + under_heading("registry", line) + "\n");
}

std::int64_t deadline_after(int seconds) {
  return monotonic_ns() + std::int64_t{seconds} * 1'000'000'000;
}

// One round's work on the worker's own connections.
class Courier {
 public:
  Courier(Files& files, const std::string& conninfo, const std::string& station, int cancel_fd,
          int timeout_s, std::int64_t started_ms)
      : files_(files),
        registry_(conninfo, station, cancel_fd),
        timeout_s_(std::max(timeout_s, 5)),
        started_ms_(started_ms) {}

  // One round. True when the registry answered everything asked of it.
  bool round() {
    if (!db_ && !open()) return false;
    if (!checked_ && !check_claims()) return false;
    if (!deliver_claims()) return false;
    if (!ship_events()) return false;
    Status st = registry_.touch(deadline_after(timeout_s_));
    return answered(st);
  }

 private:
  bool open() {
    Status st = Database::open(kAuditFile, Database::Mode::read_write, 2000, &db_);
    // Only a record of this program's version: a newer one is not written
    // into, an older one waits for the station to bring it up.
    std::int64_t version = 0;
    if (st.ok()) st = check_audit_version(*db_);
    if (st.ok()) st = db_->query_int("PRAGMA user_version", &version);
    if (st.ok() && version != kAuditSchemaVersion) {
      st = Status{EAGAIN, std::string(kAuditFile) + " is not yet of version " +
                              std::to_string(kAuditSchemaVersion)};
    }
    if (!st.ok()) {
      if (!db_told_) tell(st.what + "; nothing is delivered until it opens");
      db_told_ = true;
      db_.reset();
      return false;
    }
    db_->keep_log_at_close();
    db_told_ = false;
    return true;
  }

  bool local_failed(const Status& st) {
    if (!db_told_) tell(st.what + "; delivery waits");
    db_told_ = true;
    db_.reset();
    return false;
  }

  // True when `st` is ok; an unanswered registry is told once an outage.
  bool answered(const Status& st) {
    if (st.ok()) {
      if (away_) tell("the registry answers again");
      away_ = false;
      return true;
    }
    // Cancelled: the station stops, and what waits is delivered after its
    // next start; nothing is wrong.
    if (st.code == ECANCELED) return false;
    if (!away_) tell(st.what + "; the outbox waits for it");
    away_ = true;
    return false;
  }

  std::int64_t meta(const char* key, std::int64_t fallback) {
    std::unique_ptr<Statement> q;
    if (!db_->prepare("SELECT value FROM meta WHERE key = ?1", &q).ok()) return fallback;
    q->bind(1, key);
    bool row = false;
    if (!q->step(&row).ok() || !row) return fallback;
    return q->column_int(0);
  }

  Status set_meta(const char* key, std::int64_t value) {
    std::unique_ptr<Statement> q;
    Status st = db_->prepare(
        "INSERT INTO meta (key, value) VALUES (?1, ?2)"
        " ON CONFLICT (key) DO UPDATE SET value = excluded.value",
        &q);
    if (!st.ok()) return st;
    q->bind(1, key).bind(2, value);
    return q->run();
  }

  Status add_event(AuditKind kind, const std::string& ticket, const std::string& detail) {
    std::int64_t now = calendar_ms();
    std::unique_ptr<Statement> q;
    const int offset = utc_offset_s(now);
    Status st = db_->prepare(
        "INSERT INTO events (at, day, kind, token, detail, utc_offset)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        &q);
    if (!st.ok()) return st;
    q->bind(1, now).bind(2, zone_day(now, offset)).bind(3, audit_kind_name(kind)).bind(4, ticket);
    q->bind(5, detail).bind(6, std::int64_t{offset});
    return q->run();
  }

  // This station's claims since the last check that its log does not hold.
  // Claims of this run are not looked at: they may be on their way to the
  // log.
  bool check_claims() {
    std::int64_t since = meta("claims_checked", -1);
    if (since < 0) {
      // A station's first run with the registry: nothing before it to check.
      Status st = set_meta("claims_checked", started_ms_);
      if (!st.ok()) return local_failed(st);
      checked_ = true;
      return true;
    }
    std::vector<std::string> claims, this_run;
    Status st = registry_.claims_since(since, &claims, deadline_after(timeout_s_));
    if (st.ok()) st = registry_.claims_since(started_ms_, &this_run, deadline_after(timeout_s_));
    if (!answered(st)) return false;
    std::set<std::string, std::less<>> ours_now(this_run.begin(), this_run.end());
    // Dispensed: in the ticket log, or recorded as honoured (a log keeps
    // only its last 1000 tickets; the record keeps its days).
    std::string raw;
    st = read_whole(files_, kTicketLog, &raw);
    if (!st.ok() && !st.not_found()) return local_failed(st);
    std::vector<std::string> lines = record_lines(raw);
    std::set<std::string, std::less<>> logged(lines.begin(), lines.end());
    std::unique_ptr<Statement> honoured;
    st = db_->prepare(
        "SELECT token FROM events WHERE kind = 'ticket_honoured' AND at >= ?1 - 86400000",
        &honoured);
    if (!st.ok()) return local_failed(st);
    honoured->bind(1, since);
    for (;;) {
      bool row = false;
      st = honoured->step(&row);
      if (!st.ok()) return local_failed(st);
      if (!row) break;
      logged.insert(honoured->column_text(0));
    }
    honoured.reset();
    for (const std::string& ticket : claims) {
      if (ours_now.count(ticket) != 0 || logged.count(ticket) != 0) continue;
      st = add_event(AuditKind::claim_not_dispensed, ticket,
                     "claimed here before the last start, not in the ticket log");
      if (!st.ok()) return local_failed(st);
      tell("ticket " + ticket +
           " was claimed here but is not in the ticket log: it was never dispensed; make it good");
    }
    st = set_meta("claims_checked", started_ms_);
    if (!st.ok()) return local_failed(st);
    checked_ = true;
    return true;
  }

  bool deliver_claims() {
    for (;;) {
      std::unique_ptr<Statement> q;
      Status st =
          db_->prepare("SELECT id, ticket, balls, at, kind FROM outbox ORDER BY id LIMIT ?1", &q);
      if (!st.ok()) return local_failed(st);
      q->bind(1, std::int64_t{kBatch});
      struct Queued {
        std::int64_t id;
        std::string ticket;
        int balls;
        std::int64_t at;
        bool withdraw;
      };
      std::vector<Queued> queued;
      for (;;) {
        bool row = false;
        st = q->step(&row);
        if (!st.ok()) return local_failed(st);
        if (!row) break;
        queued.push_back({q->column_int(0), q->column_text(1), static_cast<int>(q->column_int(2)),
                          q->column_int(3), q->column_text(4) == "withdraw"});
      }
      q.reset();
      if (queued.empty()) return true;
      for (const Queued& c : queued) {
        if (c.withdraw) {
          if (!answered(registry_.withdraw(c.ticket, c.at, deadline_after(timeout_s_)))) {
            return false;
          }
          st = remove_queued(c.id);
          if (!st.ok()) return local_failed(st);
          continue;
        }
        std::string why;
        ClaimOwner owner;
        ClaimResult r = registry_.deliver_claim(c.ticket, c.balls, c.at, deadline_after(timeout_s_),
                                                &why, &owner);
        if (r == ClaimResult::offline) return answered(Status{EIO, why});
        answered(Status::Ok());
        if (r == ClaimResult::already_claimed) {
          std::string detail = "honoured here at " + local_time(c.at) + " while the registry " +
                               "was away; claimed at " + owner.station + " at " +
                               local_time(owner.at_ms);
          st = add_event(AuditKind::double_use, c.ticket, detail);
          if (!st.ok()) return local_failed(st);
          tell("ticket " + c.ticket + " was used twice: " + detail);
        }
        // A claim the registry refuses for another reason (not issued) was
        // honoured by the local log alone: it stays recorded in the audit.
        st = remove_queued(c.id);
        if (!st.ok()) return local_failed(st);
      }
    }
  }

  Status remove_queued(std::int64_t id) {
    std::unique_ptr<Statement> del;
    Status st = db_->prepare("DELETE FROM outbox WHERE id = ?1", &del);
    if (st.ok()) st = del->bind(1, id).run();
    return st;
  }

  bool ship_events() {
    for (;;) {
      std::int64_t shipped = meta("shipped_events", 0);
      std::unique_ptr<Statement> q;
      Status st = db_->prepare(
          "SELECT id, at, day, kind, token, asked, released, hopper1, hopper2, hopper3, hopper4,"
          " hopper, outcome, detail FROM events WHERE id > ?1 ORDER BY id LIMIT ?2",
          &q);
      if (!st.ok()) return local_failed(st);
      q->bind(1, shipped).bind(2, std::int64_t{kBatch});
      std::vector<RegistryEvent> events;
      auto opt_int = [&q](int i) -> std::optional<int> {
        if (q->column_null(i)) return std::nullopt;
        return static_cast<int>(q->column_int(i));
      };
      for (;;) {
        bool row = false;
        st = q->step(&row);
        if (!st.ok()) return local_failed(st);
        if (!row) break;
        RegistryEvent e;
        e.id = q->column_int(0);
        e.at_ms = q->column_int(1);
        e.day = q->column_text(2);
        e.kind = q->column_text(3);
        if (!q->column_null(4)) e.token = q->column_text(4);
        e.asked = opt_int(5);
        e.released = opt_int(6);
        e.hopper1 = opt_int(7);
        e.hopper2 = opt_int(8);
        e.hopper3 = opt_int(9);
        e.hopper4 = opt_int(10);
        e.hopper = opt_int(11);
        if (!q->column_null(12)) e.outcome = q->column_text(12);
        if (!q->column_null(13)) e.detail = q->column_text(13);
        events.push_back(std::move(e));
      }
      q.reset();
      if (events.empty()) return true;
      st = registry_.add_events(events, deadline_after(timeout_s_));
      if (!answered(st)) return false;
      st = set_meta("shipped_events", events.back().id);
      if (!st.ok()) return local_failed(st);
    }
  }

  Files& files_;
  Registry registry_;
  int timeout_s_;
  std::int64_t started_ms_;
  std::unique_ptr<Database> db_;
  bool checked_ = false;
  bool away_ = false;
  bool db_told_ = false;
};

}  // namespace

RegistryWorker::RegistryWorker(Files& files, std::string conninfo, std::string station,
                               int timeout_s, std::int64_t started_ms)
    : files_(files),
      conninfo_(std::move(conninfo)),
      station_(std::move(station)),
      timeout_s_(timeout_s),
      started_ms_(started_ms) {
  thread_ = std::thread([this] { run(); });
}

RegistryWorker::~RegistryWorker() {
  stop();
}

void RegistryWorker::stop() {
  waker_.cancel();
  if (thread_.joinable()) thread_.join();
}

void RegistryWorker::run() {
  Courier courier(files_, conninfo_, station_, waker_.cancel_fd(), timeout_s_, started_ms_);
  std::int64_t pause = kRoundMs;
  while (!waker_.cancelled()) {
    bool ok = false;
    try {
      ok = courier.round();
    } catch (const std::exception& e) {
      tell(std::string("the worker failed: ") + e.what() + "; it tries again");
    }
    pause = ok ? kRoundMs : std::min(pause * 2, kLongestPauseMs);
    if (!waker_.sleep(ok ? kRoundMs : pause)) break;
  }
}

}  // namespace teevend
