/*
 * Puts audit events, the lock-out and the outbox into the SQLite record, and reads them back for
 * delivery and for the report. The writing side has a file judged by check_audit_ours, then calls
 * set_up_record, and after that removes old days and writes batches; these steps share the id
 * floor, which keeps event ids from being given twice. EventStore works on a connection of its own
 * and opens only when the schema is exactly the current version. Column positions tie this code to
 * the statements in audit_sql, so a select and its reader must change together.
 */
#include "audit/event_store.h"

#include <array>
#include <cerrno>
#include <map>
#include <utility>

#include "platform/clock.h"

namespace teevend {

// The enumerator's number is the index into kAuditKindNames, so the two must keep the same order.
// The name is what write_events stores and what count_kind searches for: a name changed later no
// longer matches the rows already written.
const char* audit_kind_name(AuditKind kind) {
  const auto i = static_cast<std::size_t>(kind);
  return i < std::size(kAuditKindNames) ? kAuditKindNames[i] : "unknown";
}

// These words are stored in the outcome column, so rows already written depend on them. There is
// no default case, which lets a compiler warn when a new enumerator is left out.
const char* request_end_name(RequestEnd end) {
  switch (end) {
    case RequestEnd::complete:
      return "complete";
    case RequestEnd::stopped:
      return "stopped";
    case RequestEnd::all_out:
      return "all_out";
    case RequestEnd::none:
      return "none";
  }
  return "unknown";
}

// Tells a new file from a foreign one. The caller acts on the code: Audit::open_database moves the
// file aside on EBADMSG, while a failed query comes back with its own status and leaves *empty
// unset.
Status check_audit_ours(Database& db, bool* empty) {
  std::int64_t id = 0;
  Status st = db.query_int(audit_sql::application_id, &id);
  if (!st.ok()) return st;
  std::int64_t tables = 0;
  st = db.query_int(audit_sql::schema_objects, &tables);
  if (!st.ok()) return st;
  *empty = id == 0 && tables == 0;
  // A file with id 0 and no schema objects is new and accepted. One with id 0 but 3 objects
  // belongs to something else and is refused.
  if (id == kAuditApplicationId || *empty) return Status::Ok();
  return Status{EBADMSG, "read " + db.name() + ": not a TEEVEND audit database"};
}

// Has an upper limit only: an older record passes, because set_up_record upgrades it and the
// readers allow for it. ENOTSUP is kept for a newer record, which Audit::failed tells as left
// unwritten.
Status check_audit_version(Database& db) {
  std::int64_t version = 0;
  Status st = db.query_int(audit_sql::user_version, &version);
  if (!st.ok()) return st;
  if (version <= kAuditSchemaVersion) return Status::Ok();
  return Status{ENOTSUP, db.name() + " is a record of version " + std::to_string(version) +
                             "; this program knows versions 1 to " +
                             std::to_string(kAuditSchemaVersion)};
}

Status check_audit_files(Files& files, const std::string& name) {
  // SQLite opens the database and its companions itself: none of them may
  // be a FIFO or a device, which could block it or be written to, nor a
  // folder.
  for (std::string n : {name, name + "-wal", name + "-shm"}) {
    FileInfo fi;
    Status st = files.info(n, &fi);
    // A name that info fails on, such as a file not made yet, is let through; what is refused is
    // something that exists and is not a regular file.
    if (st.ok() && !fi.regular) return Status{EINVAL, "open " + n + ": not a regular file"};
  }
  return Status::Ok();
}

// Stricter than the writing side: an empty database is refused here, since a reader cannot create
// the schema. Older versions are accepted without an upgrade, so the queries that follow must cope
// with them. *out is set on success only.
Status open_audit_for_reading(const std::string& name, std::unique_ptr<Database>* out) {
  std::unique_ptr<Database> db;
  Status st = Database::open(name, Database::Mode::read_only, 2000, &db);
  if (!st.ok()) return st;
  bool empty = false;
  st = check_audit_ours(*db, &empty);
  if (!st.ok()) return st;
  if (empty) return Status{EBADMSG, "read " + name + ": not a TEEVEND audit database"};
  st = check_audit_version(*db);
  if (!st.ok()) return st;
  *out = std::move(db);
  return Status::Ok();
}

// The fields come in the same order as the columns events_after reads. A missing number stays
// nullopt, so a request that released 0 balls differs from an event that was no request.
std::vector<std::optional<std::string>> event_fields(const EventRow& e) {
  auto text = [](const std::optional<int>& v) -> std::optional<std::string> {
    if (!v) return std::nullopt;
    return std::to_string(*v);
  };
  return {std::to_string(e.id),
          std::to_string(e.at_ms),
          e.day,
          e.kind,
          e.token,
          text(e.asked),
          text(e.released),
          text(e.hopper1),
          text(e.hopper2),
          text(e.hopper3),
          text(e.hopper4),
          text(e.hopper),
          e.outcome,
          e.detail,
          text(e.utc_offset)};
}

namespace {

// Steps `q` through every row, calling `row` at each.
template <typename Row>
Status each_row(Statement& q, Row&& row) {
  for (;;) {
    bool more = false;
    // An error part way through comes after earlier rows were already handed over, so what a
    // caller collected counts only when the status is ok.
    Status st = q.step(&more);
    if (!st.ok()) return st;
    if (!more) return Status::Ok();
    // The callback has to copy what it needs from the columns now: the next step replaces the row.
    row();
  }
}

}  // namespace

// Fixes the column order that the report's select must follow, counted without the day: six
// totals, four hopper counts, four timeout counts, then four more totals.
DayFigures day_figures_of(std::string day,
                          const std::array<std::int64_t, kDayFigureColumns>& columns) {
  DayFigures f;
  f.day = std::move(day);
  f.tickets_honoured = columns[0];
  f.tickets_refused = columns[1];
  f.test_cards = columns[2];
  f.digit_keys = columns[3];
  f.balls_asked = columns[4];
  f.balls_released = columns[5];
  // For the third hopper h is 2: its balls are in columns[8] and its timeouts in columns[12].
  for (std::size_t h = 0; h < 4; ++h) {
    f.hopper[h] = columns[6 + h];
    f.timeouts[h] = columns[10 + h];
  }
  f.balls_owed = columns[14];
  f.wrong_length = columns[15];
  f.control_bytes = columns[16];
  f.tickets_voided = columns[17];
  return f;
}

namespace {

// Brings the schema up to kAuditSchemaVersion, a step a transaction, so that
// a stop in between leaves a database of one version or the next.
Status upgrade(Database& db) {
  // Nothing here raises user_version, so each step's SQL has to do it; otherwise the same step
  // would run again at the next opening.
  std::int64_t version = 0;
  Status st = db.query_int(audit_sql::user_version, &version);
  if (!st.ok()) return st;
  for (const AuditUpgrade& step : kAuditUpgrades) {
    // The steps must be listed with rising `to`: version follows the last one applied, and a lower
    // step after it would be skipped.
    if (step.to <= version) continue;
    st = db.begin(Database::Begin::immediate, "upgrade");
    if (st.ok()) st = db.exec(step.sql, "upgrade");
    if (st.ok()) st = db.commit("upgrade");
    if (!st.ok()) {
      (void)db.rollback();
      return st;
    }
    version = step.to;
  }
  return Status::Ok();
}

}  // namespace

// Readies a database for writing. The order matters: the version check comes first, so that a
// newer record is refused before any setting or table of it is touched.
Status set_up_record(Database& db, bool empty, std::int64_t* id_floor) {
  Status st = check_audit_version(db);
  if (!st.ok()) return st;
  // Run before any transaction is begun, since SQLite does not switch into or out of write-ahead
  // mode inside one.
  st = db.exec(audit_sql::writer_settings, "set up");
  if (!st.ok()) return st;
  // Closing then leaves the write-ahead log unfolded; Audit::fold_log does that work at an idle
  // moment instead.
  db.keep_log_at_close();
  if (empty) {
    // The whole schema goes in as one transaction: after a stop half way the file still counts as
    // empty, and the next opening creates it again.
    st = db.begin(Database::Begin::immediate, "create");
    if (st.ok()) st = db.exec(kAuditSchema, "create");
    if (st.ok()) st = db.commit("create");
    if (!st.ok()) {
      (void)db.rollback();  // the transaction is gone with the error, or goes now
      return st;
    }
  }
  // Also run on a database just created, where the steps its schema already covers are skipped.
  st = upgrade(db);
  if (!st.ok()) return st;
  // The last event id given before old days were removed: none is given twice.
  st = db.query_int(audit_sql::last_event_given, id_floor);
  if (!st.ok()) return st;
  return Status::Ok();
}

// Removes the oldest day again and again until the oldest left is not before `cutoff`. After a
// failure the days already removed stay removed, and the next call goes on from there.
Status remove_days_before(Database& db, const std::string& cutoff, std::int64_t* id_floor) {
  std::unique_ptr<Statement> oldest;
  Status st = db.prepare(audit_sql::oldest_day, &oldest);
  if (!st.ok()) return st;
  std::unique_ptr<Statement> remove;
  st = db.prepare(audit_sql::remove_day, &remove);
  if (!st.ok()) return st;
  // A day at a time, each in a transaction of its own, so that a long-idle
  // station's first start does not hold the database for one huge delete.
  bool floor_kept = false;
  for (;;) {
    // Needed to run the select afresh: each delete changes which day is the oldest.
    oldest->reset();
    bool row = false;
    st = oldest->step(&row);
    if (!st.ok()) return st;
    // Both signs of an empty table end the loop: no row, and the NULL that an aggregate such as
    // min gives over no rows.
    if (!row || oldest->column_null(0)) break;
    std::string day = oldest->column_text(0);
    // Ends the select's read before the delete below. The day was copied out first, because the
    // reset takes the row away.
    oldest->reset();
    // Compared as text, which works because the order of the day strings is the order of the
    // dates. With a cutoff on the 10th, the 9th goes and the 10th stays.
    if (day >= cutoff) break;
    if (!floor_kept) {
      // The last id given is kept before any event goes, so that no id is
      // given twice (the registry keys on them), whatever goes.
      st = db.exec(audit_sql::keep_last_event);
      if (!st.ok()) return st;
      // Read again because the value from set_up_record may be out of date: write_events sets it
      // to 0 after a batch, and newer ids were given since.
      st = db.query_int(audit_sql::last_event_given, id_floor);
      if (!st.ok()) return st;
      floor_kept = true;
    }
    remove->reset();
    remove->bind(1, day);
    st = remove->run();
    if (!st.ok()) return st;
  }
  return Status::Ok();
}

// Writes the batch whole or not at all, in the order given, so ids rise with the order of the
// events. The caller keeps its events until the status is ok. Audit::commit calls this with at
// least one event, which the clearing of the floor at the end relies on.
Status write_events(Database& db, const std::vector<AuditEvent>& events, std::int64_t* id_floor) {
  std::unique_ptr<Statement> insert;
  Status st = db.prepare(audit_sql::insert_event, &insert);
  if (!st.ok()) return st;
  // Takes the write lock at once, so that no other connection, such as EventStore::add_event, can
  // use an id between the reading of the last one and the inserts.
  st = db.begin(Database::Begin::immediate);
  if (!st.ok()) return st;
  // An event's id is never given twice in a record, also once old days (or
  // every event) were removed: the registry keys on it. Past the last id
  // given before (*id_floor), SQLite's next id is the next one.
  std::int64_t id = 0;
  if (*id_floor > 0) {
    st = db.query_int(audit_sql::last_event_id, &id);
    if (!st.ok()) {
      (void)db.rollback();
      return st;
    }
    // With a floor of 500 and a last id of 480, id becomes 500 and the first event gets 501. With
    // a last id of 510, id becomes 0, NULL is bound below and SQLite gives 511 itself.
    id = id < *id_floor ? *id_floor : 0;
  }
  for (const AuditEvent& e : events) {
    insert->reset();
    if (id > 0) {
      insert->bind(1, ++id);
    } else {
      insert->bind_null(1);
    }
    // The day comes from the offset taken with the event, not from the one now in force, so an
    // event that waited over a clock change keeps its own day.
    insert->bind(2, e.at_ms)
        .bind(3, zone_day(e.at_ms, e.utc_offset_s))
        .bind(4, audit_kind_name(e.kind));
    insert->bind(5, e.token);
    if (e.asked) {
      insert->bind(6, std::int64_t{*e.asked});
    } else {
      insert->bind_null(6);
    }
    // Column 7 takes the total and 8 to 11 the four hoppers: from_hopper {2, 0, 1, 0} binds 2, 0,
    // 1, 0 there. Events that are no request get NULL, which keeps them apart from a request that
    // released nothing.
    for (int i = 0; i <= 4; ++i) {
      if (e.request) {
        insert->bind(7 + i, std::int64_t{i == 0 ? e.released() : e.from_hopper[i - 1]});
      } else {
        insert->bind_null(7 + i);
      }
    }
    if (e.kind == AuditKind::hopper_timeout) {
      insert->bind(12, std::int64_t{e.hopper});
    } else {
      insert->bind_null(12);
    }
    if (e.outcome) {
      insert->bind(13, std::string_view(request_end_name(*e.outcome)));
    } else {
      insert->bind_null(13);
    }
    // No detail is stored as NULL; events_after turns it back into an empty string.
    if (e.detail.empty()) {
      insert->bind_null(14);
    } else {
      insert->bind(14, e.detail);
    }
    insert->bind(15, std::int64_t{e.utc_offset_s});
    st = insert->run();
    // Leaves the loop instead of returning, so that the rollback below is reached.
    if (!st.ok()) break;
  }
  if (st.ok()) st = db.commit();
  if (st.ok() && *id_floor > 0) *id_floor = 0;  // the ids are past it now
  if (!st.ok()) (void)db.rollback();            // nothing of the batch stays; it is kept to retry
  return st;
}

// Gives the number of events of one kind through *n, which is left as it was when the query fails.
Status count_kind(Database& db, AuditKind kind, std::int64_t* n) {
  std::unique_ptr<Statement> q;
  Status st = db.prepare(audit_sql::count_kind, &q);
  if (!st.ok()) return st;
  q->bind(1, audit_kind_name(kind));
  bool row = false;
  st = q->step(&row);
  if (st.ok()) *n = row ? q->column_int(0) : 0;
  return st;
}

Status request_recorded(Database& db, const std::string& token, bool* recorded) {
  std::unique_ptr<Statement> q;
  Status st = db.prepare(audit_sql::request_recorded, &q);
  if (!st.ok()) return st;
  q->bind(1, token);
  bool row = false;
  st = q->step(&row);
  if (!st.ok()) return st;
  // A count gives a row even when it is 0, so no row is an error. Taking it for "not recorded"
  // would make Audit::check_last_ticket report a lost request.
  if (!row) return Status{EIO, "read " + db.name() + ": no count"};
  *recorded = q->column_int(0) != 0;
  return Status::Ok();
}

Status last_ticket_recorded(Database& db, std::optional<std::string>* token,
                            std::int64_t* before_start_ms) {
  std::unique_ptr<Statement> q;
  Status st = db.prepare(audit_sql::last_ticket_recorded, &q);
  if (!st.ok()) return st;
  bool row = false;
  st = q->step(&row);
  if (!st.ok()) return st;
  if (!row) return Status{EIO, "read " + db.name() + ": no row"};
  token->reset();
  // NULL means that the record holds no ticket; *token then stays empty, which check_last_ticket
  // tells apart from a ticket it cannot find in the log.
  if (!q->column_null(0)) *token = q->column_text(0);
  *before_start_ms = q->column_int(1);
  return Status::Ok();
}

// `until` is a calendar time, not a duration; Audit::lockout turns it into the time left. With no
// rows, *kept stays false and both numbers are 0.
Status read_lockout(Database& db, bool* kept, std::int64_t* wrong, std::int64_t* until) {
  std::unique_ptr<Statement> q;
  Status st = db.prepare(audit_sql::read_lockout, &q);
  if (!st.ok()) return st;
  *kept = false;
  *wrong = 0;
  *until = 0;
  // A key other than kMetaServcodeWrong is taken as the end of the lock-out, so the select may
  // return no keys but these two.
  st = each_row(*q, [&] {
    *kept = true;
    (q->column_text(0) == kMetaServcodeWrong ? *wrong : *until) = q->column_int(1);
  });
  if (!st.ok()) return st;
  return Status::Ok();
}

// Both values go in one transaction, so a stop in between cannot leave a new count beside an old
// end time.
Status write_lockout(Database& db, std::int64_t wrong, std::int64_t until) {
  std::unique_ptr<Statement> q;
  Status st = db.prepare(audit_sql::set_meta, &q);
  if (st.ok()) st = db.begin(Database::Begin::immediate);
  if (st.ok()) {
    q->bind(1, kMetaServcodeWrong).bind(2, wrong);
    st = q->run();
  }
  if (st.ok()) {
    // A statement that has run must be reset before it can be bound and run again.
    q->reset();
    q->bind(1, kMetaServcodeLockedUntil).bind(2, until);
    st = q->run();
  }
  if (st.ok()) st = db.commit();
  if (!st.ok()) (void)db.rollback();
  return st;
}

// Adds one entry and reads its id back from the row the insert returns. `id` may be null when the
// caller has no use for it.
Status queue_in_outbox(Database& db, const char* kind, const std::string& ticket, int balls,
                       std::int64_t at_ms, std::int64_t* id) {
  std::unique_ptr<Statement> insert;
  Status st = db.prepare(audit_sql::queue_in_outbox, &insert);
  if (!st.ok()) return st;
  insert->bind(1, kind).bind(2, ticket).bind(3, std::int64_t{balls}).bind(4, at_ms);
  // A statement of its own is its own transaction, flushed once it is done.
  bool row = false;
  st = insert->step(&row);
  if (st.ok() && row && id != nullptr) *id = insert->column_int(0);
  // The first step stopped at the returned row; this one runs the statement to its end, which
  // completes its transaction. It can still fail, so *id counts only when the status is ok.
  if (st.ok()) st = insert->step(&row);
  return st;
}

const char* outbox_draw_kind(QueuedDraw::Kind kind) {
  switch (kind) {
    case QueuedDraw::offline:
      return kOutboxDrawOffline;
    case QueuedDraw::end:
      return kOutboxDrawEnd;
    // An open draw, and a value outside the enumerators, falls to the plain kind below.
    case QueuedDraw::open:
      break;
  }
  return kOutboxDraw;
}

// Card and reference share the ticket column, joined by a space: card "C7" and reference "R12" are
// kept as "C7 R12". queued_draws cuts at the first space, so a card must hold none, while a
// reference may.
Status queue_draw_in_outbox(Database& db, const QueuedDraw& draw, std::int64_t* id) {
  return queue_in_outbox(db, outbox_draw_kind(draw.kind), draw.card + " " + draw.ref, draw.balls,
                         draw.at_ms, id);
}

// Changes the entry in place: only the kind and the balls are passed, so the id the caller holds
// goes on naming the same draw.
Status requeue_draw(Database& db, std::int64_t id, QueuedDraw::Kind kind, int balls) {
  std::unique_ptr<Statement> q;
  Status st = db.prepare(audit_sql::requeue_draw, &q);
  if (st.ok())
    st = q->bind(1, id).bind(2, outbox_draw_kind(kind)).bind(3, std::int64_t{balls}).run();
  return st;
}

// Takes the day from the caller, which settles whose clock counts as today. No row is an error
// here, not the history of an unknown card.
Status ball_card_history(Database& db, const std::string& card, const std::string& day, int* balls,
                         int* offline_on_day) {
  std::unique_ptr<Statement> q;
  Status st = db.prepare(audit_sql::ball_card_history, &q);
  if (!st.ok()) return st;
  q->bind(1, card).bind(2, day);
  bool row = false;
  st = q->step(&row);
  if (!st.ok()) return st;
  if (!row) return Status{EIO, "read " + db.name() + ": no history"};
  *balls = static_cast<int>(q->column_int(0));
  *offline_on_day = static_cast<int>(q->column_int(1));
  return Status::Ok();
}

Status remove_from_outbox(Database& db, std::int64_t id) {
  std::unique_ptr<Statement> del;
  Status st = db.prepare(audit_sql::remove_from_outbox, &del);
  if (st.ok()) st = del->bind(1, id).run();
  return st;
}

// Opens an existing record for a second writer without changing its schema. *out is replaced only
// when every check has passed.
Status EventStore::open(const std::string& name, std::unique_ptr<EventStore>* out) {
  std::unique_ptr<Database> db;
  Status st = Database::open(name, Database::Mode::read_write, 2000, &db);
  // Only a record of this program's version: a newer one is not written
  // into, an older one waits for the station to bring it up.
  std::int64_t version = 0;
  if (st.ok()) st = check_audit_version(*db);
  if (st.ok()) st = db->query_int(audit_sql::user_version, &version);
  // The version check above already refused a newer record with ENOTSUP, so what is left here is
  // an older one. EAGAIN lets the caller tell "try later" from "cannot be used".
  if (st.ok() && version != kAuditSchemaVersion) {
    st = Status{EAGAIN, name + " is not yet of version " + std::to_string(kAuditSchemaVersion)};
  }
  if (!st.ok()) return st;
  db->keep_log_at_close();
  out->reset(new EventStore(std::move(db)));
  return Status::Ok();
}

// A missing key and a failed read both give `fallback`, so it must be a value the caller can go on
// with in either case.
std::int64_t EventStore::meta(const char* key, std::int64_t fallback) {
  std::unique_ptr<Statement> q;
  if (!db_->prepare(audit_sql::meta_value, &q).ok()) return fallback;
  q->bind(1, key);
  bool row = false;
  if (!q->step(&row).ok() || !row) return fallback;
  return q->column_int(0);
}

// Begins no transaction: alone it is its own, and within add_event it joins the one already open.
Status EventStore::set_meta(const char* key, std::int64_t value) {
  std::unique_ptr<Statement> q;
  Status st = db_->prepare(audit_sql::set_meta, &q);
  if (!st.ok()) return st;
  q->bind(1, key).bind(2, value);
  return q->run();
}

// Fills *out with at most one batch. NULL columns become empty optionals, so an absent number is
// not read as 0. After a failure *out may hold only part of the rows.
Status EventStore::events_after(std::int64_t after, int limit, std::vector<EventRow>* out) {
  std::unique_ptr<Statement> q;
  Status st = db_->prepare(audit_sql::events_after, &q);
  if (!st.ok()) return st;
  q->bind(1, after).bind(2, std::int64_t{limit});
  auto opt_int = [&q](int i) -> std::optional<int> {
    if (q->column_null(i)) return std::nullopt;
    return static_cast<int>(q->column_int(i));
  };
  auto opt_text = [&q](int i) -> std::optional<std::string> {
    if (q->column_null(i)) return std::nullopt;
    return q->column_text(i);
  };
  out->clear();
  st = each_row(*q, [&] {
    EventRow e;
    e.id = q->column_int(0);
    e.at_ms = q->column_int(1);
    e.day = q->column_text(2);
    e.kind = q->column_text(3);
    e.token = opt_text(4);
    e.asked = opt_int(5);
    e.released = opt_int(6);
    e.hopper1 = opt_int(7);
    e.hopper2 = opt_int(8);
    e.hopper3 = opt_int(9);
    e.hopper4 = opt_int(10);
    e.hopper = opt_int(11);
    e.outcome = opt_text(12);
    e.detail = opt_text(13).value_or("");
    e.utc_offset = opt_int(14);
    out->push_back(std::move(e));
  });
  if (!st.ok()) return st;
  return Status::Ok();
}

// Claims and withdrawals come in one list; the last member, set from the stored kind, is true for
// a withdrawal.
Status EventStore::queued(int limit, std::vector<QueuedClaim>* out) {
  std::unique_ptr<Statement> q;
  Status st = db_->prepare(audit_sql::queued_claims, &q);
  if (!st.ok()) return st;
  q->bind(1, std::int64_t{limit});
  out->clear();
  st = each_row(*q, [&] {
    out->push_back({q->column_int(0), q->column_text(1), static_cast<int>(q->column_int(2)),
                    q->column_int(3), q->column_text(4) == kOutboxWithdraw});
  });
  if (!st.ok()) return st;
  return Status::Ok();
}

Status EventStore::queued_draws(int limit, std::vector<QueuedDraw>* out) {
  std::unique_ptr<Statement> q;
  Status st = db_->prepare(audit_sql::queued_draws, &q);
  if (!st.ok()) return st;
  q->bind(1, std::int64_t{limit});
  out->clear();
  return each_row(*q, [&] {
    QueuedDraw d;
    d.id = q->column_int(0);
    const std::string held = q->column_text(1);
    // Undoes the joining in queue_draw_in_outbox. Without a space the whole text is the card and
    // the reference is empty.
    const std::size_t space = held.find(' ');
    d.card = held.substr(0, space);
    d.ref = space == std::string::npos ? std::string() : held.substr(space + 1);
    d.balls = static_cast<int>(q->column_int(2));
    d.at_ms = q->column_int(3);
    const std::string kind = q->column_text(4);
    // The reverse of outbox_draw_kind: a kind that is neither of the two named here reads as open.
    d.kind = kind == kOutboxDrawEnd       ? QueuedDraw::end
             : kind == kOutboxDrawOffline ? QueuedDraw::offline
                                          : QueuedDraw::open;
    out->push_back(std::move(d));
  });
}

// Here no row is an answer, not an error: *recorded is false and both numbers are 0. The select
// gives the balls given first and those asked second, the other way round from the parameters.
Status EventStore::draw_given(const std::string& ref, bool* recorded, int* asked, int* given) {
  std::unique_ptr<Statement> q;
  Status st = db_->prepare(audit_sql::draw_given, &q);
  if (!st.ok()) return st;
  q->bind(1, ref);
  bool row = false;
  st = q->step(&row);
  if (!st.ok()) return st;
  *recorded = row;
  *given = row ? static_cast<int>(q->column_int(0)) : 0;
  *asked = row ? static_cast<int>(q->column_int(1)) : 0;
  return Status::Ok();
}

// Adds one event from outside the station's own batches. The write lock is taken before the next
// id is read, so the station's connection cannot take the same id meanwhile.
Status EventStore::add_event(AuditKind kind, const std::string& token, const std::string& detail,
                             std::int64_t now_ms) {
  Status st = db_->begin(Database::Begin::immediate);
  if (!st.ok()) return st;
  std::int64_t id = 0;
  st = db_->query_int(audit_sql::next_event_id, &id);
  std::unique_ptr<Statement> q;
  const int offset = utc_offset_s(now_ms);
  if (st.ok()) {
    st = db_->prepare(audit_sql::add_event, &q);
  }
  if (st.ok()) {
    q->bind(1, id).bind(2, now_ms).bind(3, zone_day(now_ms, offset)).bind(4, audit_kind_name(kind));
    if (token.empty()) {
      q->bind_null(5);
    } else {
      q->bind(5, token);
    }
    q->bind(6, detail).bind(7, std::int64_t{offset});
    st = q->run();
  }
  // Runs on the same connection, so the event and the note of its id are committed together or not
  // at all.
  if (st.ok()) st = set_meta(kMetaLastEvent, id);
  if (st.ok()) st = db_->commit();
  if (!st.ok()) (void)db_->rollback();
  return st;
}

Status outbox_waiting(const std::string& name, OutboxWaiting* out) {
  std::unique_ptr<Database> db;
  Status st = open_audit_for_reading(name, &db);
  if (!st.ok()) return st;
  std::int64_t tables = 0;
  st = db->query_int(audit_sql::outbox_tables, &tables);
  if (!st.ok()) return st;
  OutboxWaiting w;
  // Both tables must exist before they are counted, since SQLite fails a query on a missing table.
  // A record without them is reported as not used, with an ok status.
  w.used = tables >= 2;
  if (w.used) {
    st = db->query_int(audit_sql::outbox_claims, &w.claims);
    if (st.ok()) st = db->query_int(audit_sql::outbox_draws, &w.draws);
    if (st.ok()) st = db->query_int(audit_sql::events_unshipped, &w.events);
    if (!st.ok()) return st;
  }
  *out = w;
  return Status::Ok();
}

// The station's report, read from its record.
namespace {

Status read_days(Database& db, const std::string& from, const std::string& to,
                 std::vector<DayFigures>* out) {
  std::map<std::string, DayFigures> found;
  std::unique_ptr<Statement> stmt;
  Status st = db.prepare(audit_sql::report_days, &stmt);
  if (!st.ok()) return st;
  stmt->bind(1, std::string_view(from)).bind(2, std::string_view(to));
  st = each_row(*stmt, [&] {
    std::array<std::int64_t, kDayFigureColumns> columns;
    // Column 0 of the select is the day, so figure i is in column 1 + i: balls_owed, figure 14,
    // comes from column 15.
    for (std::size_t i = 0; i < columns.size(); ++i) {
      columns[i] = stmt->column_int(static_cast<int>(1 + i));
    }
    DayFigures f = day_figures_of(stmt->column_text(0), columns);
    found[f.day] = f;
  });
  if (!st.ok()) return st;
  // The map holds just the days the query returned; every_day gets it with the whole range to
  // build the list.
  return every_day(from, to, found, out);
}

// The version of the record's schema, PRAGMA user_version.
Status record_version(Database& db, std::int64_t* version) {
  return db.query_int(audit_sql::user_version, version);
}

Status read_make_good(Database& db, const std::string& from, const std::string& to,
                      std::vector<MakeGood>* out) {
  std::int64_t version = 0;
  Status st = record_version(db, &version);
  if (!st.ok()) return st;
  // A record of version 1 has no UTC offset: NULL in its place.
  std::unique_ptr<Statement> stmt;
  // SQLite cannot prepare a select that names a column the table lacks, hence two statements. Both
  // must give the same eight columns, 0 to 7, because one loop reads them.
  st = db.prepare(version >= 2 ? audit_sql::report_make_good : audit_sql::report_make_good_v1,
                  &stmt);
  if (!st.ok()) return st;
  stmt->bind(1, std::string_view(from)).bind(2, std::string_view(to));
  out->clear();
  st = each_row(*stmt, [&] {
    MakeGood m;
    // The station's time; an event of a record without it, this machine's.
    m.time = stmt->column_null(6)
                 ? local_time(stmt->column_int(0))
                 : zone_time(stmt->column_int(0), static_cast<int>(stmt->column_int(6)));
    m.kind = stmt->column_text(1);
    if (!stmt->column_null(2)) m.token = stmt->column_text(2);
    if (!stmt->column_null(3)) m.asked = stmt->column_int(3);
    if (!stmt->column_null(4)) m.released = stmt->column_int(4);
    if (!stmt->column_null(5)) m.outcome = stmt->column_text(5);
    if (!stmt->column_null(7)) m.both = stmt->column_text(7);
    out->push_back(std::move(m));
  });
  if (!st.ok()) return st;
  return Status::Ok();
}

Status read_credited(Database& db, const std::string& from, const std::string& to,
                     std::vector<MakeGood>* out) {
  out->clear();
  std::int64_t version = 0;
  Status st = record_version(db, &version);
  // For version 1 st is ok here, so the caller gets the list cleared above and no error.
  if (!st.ok() || version < 2) return st;  // no ball card before the UTC offset
  std::unique_ptr<Statement> stmt;
  st = db.prepare(audit_sql::report_credited, &stmt);
  if (!st.ok()) return st;
  stmt->bind(1, std::string_view(from)).bind(2, std::string_view(to));
  return each_row(*stmt, [&] {
    MakeGood m;
    // The offset is column 3 in this select, not column 6 as in read_make_good.
    m.time = stmt->column_null(3)
                 ? local_time(stmt->column_int(0))
                 : zone_time(stmt->column_int(0), static_cast<int>(stmt->column_int(3)));
    m.kind = audit_kind_name(AuditKind::ball_card_credited);
    if (!stmt->column_null(1)) m.token = stmt->column_text(1);
    m.both = stmt->column_text(2);
    out->push_back(std::move(m));
  });
}

}  // namespace

// Today as the station sees it, which may differ from this machine's day. At 23:30 UTC with a
// latest offset of 7200 seconds the station is already in the next day. Without a recorded offset
// this machine's day is used.
Status station_today(Database& db, std::int64_t now_ms, std::string* today) {
  std::int64_t version = 0;
  Status st = record_version(db, &version);
  if (!st.ok()) return st;
  if (version >= 2) {
    std::unique_ptr<Statement> stmt;
    st = db.prepare(audit_sql::latest_utc_offset, &stmt);
    if (!st.ok()) return st;
    bool row = false;
    st = stmt->step(&row);
    if (!st.ok()) return st;
    if (row) {
      *today = zone_day(now_ms, static_cast<int>(stmt->column_int(0)));
      return Status::Ok();
    }
  }
  *today = local_day(now_ms);
  return Status::Ok();
}

// Fills a local report and moves it to *out at the end, so a failure leaves the caller's report
// unchanged.
Status read_report(Database& db, const std::string& from, const std::string& to, Report* out) {
  Report r;
  r.from = from;
  r.to = to;
  // One snapshot: a station writing meanwhile changes neither part.
  Status st = db.begin();
  if (!st.ok()) return st;
  st = read_days(db, from, to, &r.days);
  if (st.ok()) st = read_make_good(db, from, to, &r.make_good);
  if (st.ok()) st = read_credited(db, from, to, &r.credited);
  // The transaction is ended on both paths, or the connection would stay inside it. A read error
  // is returned ahead of an error from the ending.
  Status end = st.ok() ? db.commit() : db.rollback();
  if (!st.ok()) return st;
  if (!end.ok()) return end;
  *out = std::move(r);
  return Status::Ok();
}

}  // namespace teevend
