/*
 * Reads the registry's state for display and runs the retention work, all over a connection the
 * caller hands in. The retention functions share one shape: the server turns a number of days into
 * a cutoff once, then batches run against that same cutoff until one comes back short. Counts are
 * added to the caller's result batch by batch, so they hold what was done before a failure. An
 * answer of an unexpected shape ends the work with EPROTO. The schema check is not called by the
 * other functions, so a caller that relies on it runs it first.
 */
#include "registry/upkeep.h"

#include <errno.h>

#include <optional>
#include <string>

#include "platform/posix.h"
#include "records/text.h"
#include "registry/registry.h"
#include "registry/sql_text.h"

namespace teevend {
namespace {

// Takes a number only from an answer of exactly one row. No row, several rows, a missing column,
// NULL or text that is no whole number all give nullopt, which the callers report as unreadable
// instead of taking it for 0.
std::optional<std::int64_t> count_in(const PgRows& rows, std::size_t column) {
  if (rows.rows.size() != 1 || rows.rows[0].size() <= column || !rows.rows[0][column]) {
    return std::nullopt;
  }
  return whole_number(*rows.rows[0][column]);
}

Status unreadable(const char* op) {
  return Status{EPROTO, std::string("registry: ") + op + ": an answer it cannot read"};
}

// The cutoff, `days` days before the registry's now, by `sql`.
Status cutoff(PgConnection& conn, const char* op, const char* sql, int days,
              std::int64_t deadline_ns, std::string* out) {
  // The cutoff stays the text the server wrote and goes back to it unchanged as a parameter, so
  // this machine's clock and time format play no part in what counts as old.
  PgRows rows;
  Status st = conn.query(op, sql, {std::to_string(days)}, deadline_ns, &rows);
  if (!st.ok()) return st;
  if (rows.rows.size() != 1 || rows.rows[0].size() != 1 || !rows.rows[0][0]) {
    return unreadable(op);
  }
  *out = *rows.rows[0][0];
  return Status::Ok();
}

}  // namespace

// Queries run one after another and the first failure skips the rest. Several answers go straight
// into `*out`, so after an error it may be partly filled. Pass a fresh RegistryState: the card
// fields are left untouched when the login may not read the cards.
Status read_registry_state(PgConnection& conn, std::size_t listed, std::int64_t step_ns,
                           RegistryState* out) {
  constexpr const char* kOp = "status";
  const std::string limit = std::to_string(listed);
  // Evaluated anew for each query, so `step_ns` bounds one query and not the whole read: with
  // cards to show there are eleven queries, which may take up to eleven times `step_ns`.
  auto deadline = [&] { return monotonic_ns() + step_ns; };
  PgRows total;
  Status st = conn.query(kOp, sql::status_stations, {}, deadline(), &out->stations);
  if (st.ok()) {
    st = conn.query(kOp, sql::double_use_count, {}, deadline(), &total);
  }
  if (st.ok()) {
    st = conn.query(kOp, sql::status_double_uses, {limit}, deadline(), &out->latest_double_uses);
  }
  if (st.ok()) {
    st = conn.query(kOp, sql::status_not_dispensed, {limit}, deadline(), &out->not_dispensed);
  }
  if (st.ok()) {
    st = conn.query(kOp, sql::status_set_aside, {limit}, deadline(), &out->set_aside);
  }
  PgRows replication;
  if (st.ok()) {
    st = conn.query(kOp, sql::status_replication, {}, deadline(), &replication);
  }
  PgRows readable;
  if (st.ok()) {
    st = conn.query(kOp, sql::cards_readable, {}, deadline(), &readable);
  }
  PgRows held;
  // PostgreSQL writes a true boolean as "t". Anything else here, also an earlier failure, skips
  // the card query; the failure itself is returned just below.
  const bool cards = st.ok() && readable.rows.size() == 1 && readable.rows[0].size() == 1 &&
                     readable.rows[0][0] == "t";
  if (cards) st = conn.query(kOp, sql::card_status_held, {}, deadline(), &held);
  if (!st.ok()) return st;
  if (cards) {
    std::optional<std::int64_t> n = count_in(held, 0), balls = count_in(held, 1);
    if (!n || !balls) return unreadable(kOp);
    out->cards = *n > 0;
    out->card_count = std::to_string(*n);
    out->card_balls = std::to_string(*balls);
  }
  // The ledger checks are asked for only when at least one card exists.
  if (out->cards) {
    st = conn.query(kOp, sql::card_status_sums, {limit}, deadline(), &out->card_sums);
    if (st.ok()) {
      st =
          conn.query(kOp, sql::card_status_below_zero, {limit}, deadline(), &out->cards_below_zero);
    }
    if (st.ok()) {
      st = conn.query(kOp, sql::card_status_open_draws, {limit}, deadline(), &out->open_draws);
    }
    if (!st.ok()) return st;
  }
  out->double_uses = total.rows.empty() ? "0" : total.rows[0][0].value_or("0");
  if (replication.rows.size() != 1 || replication.rows[0].size() != 5) return unreadable(kOp);
  const auto& r = replication.rows[0];
  // The count of standbys, column 3, must be a whole number, so its NULL is caught through
  // `standbys`, which is why the check below leaves out `r[3]`.
  std::optional<std::int64_t> standbys = count_in(replication, 3);
  if (!r[0] || !r[1] || !r[2] || !r[4] || !standbys) return unreadable(kOp);
  out->in_recovery = *r[0] == "t";
  out->standby_names = *r[1];
  out->synchronous_commit = *r[2];
  out->standbys = static_cast<long>(*standbys);
  // The sign is kept, so the -1 for a state the login may not see comes through as it is.
  out->synchronous = std::atol(r[4]->c_str());
  return Status::Ok();
}

Status check_schema_current(PgConnection& conn, const char* op, std::int64_t deadline_ns) {
  PgRows rows;
  Status st = conn.query(op, sql::schema_version, {}, deadline_ns, &rows);
  if (!st.ok()) return st;
  // Equal versions alone pass. The two refusals differ because an older schema can be upgraded in
  // place, while a newer one needs another program.
  std::optional<std::int64_t> version = count_in(rows, 0);
  if (!version) return unreadable(op);
  const std::string found = std::to_string(*version);
  const std::string ours = std::to_string(kRegistrySchemaVersion);
  if (*version < kRegistrySchemaVersion) {
    return Status{EPROTO, std::string("registry: ") + op + ": the schema is version " + found +
                              ", older than this program's (" + ours +
                              "); upgrade it first with teevend-registry init"};
  }
  if (*version > kRegistrySchemaVersion) {
    return Status{EPROTO, std::string("registry: ") + op + ": the schema is version " + found +
                              ", newer than this program's (" + ours +
                              "); use a newer teevend-registry"};
  }
  return Status::Ok();
}

Status prune_events(PgConnection& conn, int days, std::int64_t step_ns, std::int64_t* removed) {
  constexpr const char* kOp = "prune events";
  *removed = 0;
  std::string before;
  // Asked once, before the loop: events that grow old enough while the batches run are left for
  // the next prune, so the work has an end.
  Status st = cutoff(conn, kOp, sql::events_cutoff, days, monotonic_ns() + step_ns, &before);
  if (!st.ok()) return st;
  const std::string batch = std::to_string(kEventsPerBatch);
  for (;;) {
    PgRows rows;
    st = conn.query(kOp, sql::remove_events, {before, batch}, monotonic_ns() + step_ns, &rows);
    if (!st.ok()) return st;
    std::optional<std::int64_t> n = count_in(rows, 0);
    if (!n) return unreadable(kOp);
    *removed += *n;
    // A batch below the limit means nothing older is left. With 12,000 old events the batches
    // remove 5000, 5000 and 2000, and the third ends the loop; with exactly 10,000 a third batch
    // removes 0 and ends it.
    if (*n < kEventsPerBatch) return Status::Ok();
  }
}

Status archive_expired(PgConnection& conn, int days, std::int64_t step_ns, Archived* moved) {
  constexpr const char* kOp = "archive";
  *moved = {};
  std::string before;
  Status st = cutoff(conn, kOp, sql::days_cutoff, days, monotonic_ns() + step_ns, &before);
  if (!st.ok()) return st;
  const std::string batch = std::to_string(kTicketsPerBatch);
  for (;;) {
    PgRows rows;
    st = conn.query(kOp, sql::move_tickets, {before, batch}, monotonic_ns() + step_ns, &rows);
    if (!st.ok()) return st;
    std::optional<std::int64_t> tickets = count_in(rows, 0);
    std::optional<std::int64_t> claimed = count_in(rows, 1);
    if (!tickets || !claimed) return unreadable(kOp);
    moved->tickets += *tickets;
    moved->claimed += *claimed;
    // The tickets alone decide whether to go on, as `claimed` counts just those of them that had a
    // claim: 1000 tickets with 640 claims lead to another batch, 999 tickets end the work.
    if (*tickets < kTicketsPerBatch) return Status::Ok();
  }
}

Status fold_card_ledgers(PgConnection& conn, int days, std::int64_t step_ns, FoldedCards* folded) {
  constexpr const char* kOp = "prune cards";
  *folded = {};
  std::string before;
  Status st = cutoff(conn, kOp, sql::days_cutoff, days, monotonic_ns() + step_ns, &before);
  if (!st.ok()) return st;
  const std::string batch = std::to_string(kCardsPerBatch);
  for (;;) {
    PgRows rows;
    // The ledger's trigger lets this transaction alone remove its rows.
    st = conn.begin(kOp, monotonic_ns() + step_ns);
    // The permission has to come after begin and before the removal, within the same transaction.
    // Each of the four statements has its own `step_ns`, so one batch may take up to four times
    // that.
    if (st.ok()) st = conn.query(kOp, sql::card_prune_allowed, {}, monotonic_ns() + step_ns);
    if (st.ok()) {
      st = conn.query(kOp, sql::card_prune, {before, batch}, monotonic_ns() + step_ns, &rows);
    }
    if (st.ok()) st = conn.commit(kOp, monotonic_ns() + step_ns);
    if (!st.ok()) {
      // Ends the open transaction so that the connection can be used again; a broken connection is
      // not asked. The rollback's own result is dropped so that the caller sees the first failure.
      if (conn.usable()) (void)conn.rollback(kOp, monotonic_ns() + step_ns);
      return st;
    }
    // Read only after the commit succeeded, so `*folded` never includes rows that a rollback
    // brought back.
    std::optional<std::int64_t> cards = count_in(rows, 0);
    std::optional<std::int64_t> removed = count_in(rows, 1);
    if (!cards || !removed) return unreadable(kOp);
    folded->cards += *cards;
    folded->rows += *removed;
    // The batch is limited in cards, not in ledger rows: 499 cards with 7000 rows end the loop,
    // 500 cards with 500 rows do not.
    if (*cards < kCardsPerBatch) return Status::Ok();
  }
}

}  // namespace teevend
