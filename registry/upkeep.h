// The registry looked after, besides its schema: the state that
// `teevend-registry status` shows (which a station's role may read too,
// but for the ball cards),
// and the owner's retention, `teevend-registry prune`: old events removed,
// issued tickets that expired long ago moved with their claims to the
// archive. Each step of prune is one batch, a transaction of its own, so
// that no lock is held for long and none that a claim waits for: a claim
// touches neither events nor any row a batch moves, but for a ticket of the
// batch itself, which waits for that one batch. A station's role has no
// right to any of prune.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/pg.h"
#include "platform/status.h"

namespace teevend {

// What `status` shows, each time in UTC as "YYYY-MM-DD HH:MM:SS".
struct RegistryState {
  PgRows stations;            // name, last contact (NULL: never), claims; by name
  std::string double_uses;    // how many there are
  PgRows latest_double_uses;  // ticket (its code), station, its time, other station, its time
  PgRows not_dispensed;       // station, ticket (its code), claimed at, balls; latest first
  PgRows set_aside;           // station, kind, item, reason, when; latest first
  // The server's replication, for the warning when no synchronous standby
  // has each claim before it is answered.
  bool in_recovery = false;        // the server is a standby itself
  std::string standby_names;       // synchronous_standby_names
  std::string synchronous_commit;  // its setting
  long standbys = 0;               // standbys connected to it
  // Of them, those that stream and count as synchronous ("sync" or
  // "quorum"); -1 when the login may not see their state (it needs
  // pg_read_all_stats).
  long synchronous = -1;
  // The ball cards, where the login may read them (the owner's) and the
  // registry has any: how many and the balls they hold, and the checks of
  // their ledger: the cards whose balance is not the sum of their rows (card,
  // balance, sum), those below zero (card, balance, the station and time of
  // its latest offline draw), the open draws of a station's earlier run
  // (station, card, reference, balls, time), latest first.
  bool cards = false;
  std::string card_count, card_balls;
  PgRows card_sums, cards_below_zero, open_draws;
};

// Reads the state, at most `listed` rows of each list, each query with
// `step_ns` to answer.
Status read_registry_state(PgConnection& conn, std::size_t listed, std::int64_t step_ns,
                           RegistryState* out);

// Rows a batch removes or moves.
inline constexpr int kEventsPerBatch = 5000;
inline constexpr int kTicketsPerBatch = 1000;

// Checks that the registry's schema is this program's version: EPROTO (with
// what to do) for an older one or a newer one. `op` names the command.
Status check_schema_current(PgConnection& conn, const char* op, std::int64_t deadline_ns);

// Removes the events older than `days` days by the registry's clock (their
// time before now less `days` days), in batches, each with `step_ns` to
// answer. `*removed` counts what went, also when a later batch fails.
Status prune_events(PgConnection& conn, int days, std::int64_t step_ns, std::int64_t* removed);

// What archive_expired moved.
struct Archived {
  std::int64_t tickets = 0;  // issued tickets moved to the archive
  std::int64_t claimed = 0;  // of them, the ones a claim held, moved with it
};

// Moves the issued tickets that expired more than `days` days ago by the
// registry's clock, each with its claim if it has one, to the archive
// (teevend.archive), in batches, each with `step_ns` to answer. A claim of
// a ticket that is not issued, or issued and not expired that long, stays.
// The claim functions look into the archive, so a ticket used stays used;
// and the archive's tickets are never issued again. `*moved` counts what
// went, also when a later batch fails.
Status archive_expired(PgConnection& conn, int days, std::int64_t step_ns, Archived* moved);

// What fold_card_ledgers removed.
struct FoldedCards {
  std::int64_t cards = 0;  // cards whose ledger went
  std::int64_t rows = 0;   // the rows of their ledgers
};
inline constexpr int kCardsPerBatch = 500;

// Folds the ledgers of the ball cards that hold nothing and were voided or
// expired more than `days` days ago by the registry's clock, none of whose
// rows is younger and none of whose draws is open: their rows are summed
// per quarter-hour, kind and station into teevend.card_ledger_folded (what
// the range report reads beside the ledger, so that its days and the
// liability at any day's end stay as they were) and removed; the cards
// stay, refused at every station. A card that holds balls, or owes them, is
// never touched. In batches, each with `step_ns` to answer; `*folded`
// counts what went, also when a later batch fails.
Status fold_card_ledgers(PgConnection& conn, int days, std::int64_t step_ns, FoldedCards* folded);

}  // namespace teevend
