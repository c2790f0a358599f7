#include "registry/registry_worker.h"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "audit/event_store.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/posix.h"
#include "records/records.h"
#include "records/text.h"
#include "registry/registry.h"

namespace teevend {
namespace {

// The double uses are asked for (and the station's contact recorded, in the
// same call) every 2 s while the station is busy; while nothing happens the
// pause doubles, up to 32 s. A poke (a claim queued, events written) starts
// a round at once, which sends what waits.
constexpr std::int64_t kRoundMs = 2'000;
constexpr std::int64_t kLongestIdleMs = 32'000;
constexpr std::int64_t kLongestPauseMs = 10'000;  // between tries while the registry is away
// A worker that will sleep this long or longer, or whose round failed,
// closes its connection first: idle, it holds none of the server's
// sessions, which others may need. Between the short pauses of a station
// at work it keeps it: each log-in costs the pooler (or the server) and
// the station a password exchange, and a range's workers letting go and
// logging in again at every round that found nothing would make a storm of
// log-ins where there is no work.
constexpr std::int64_t kReleaseAfterMs = 8'000;
// Each pause is a little longer than asked, by a random tenth at most:
// stations started together (the range's power back) drift apart instead
// of asking, or trying again after an outage, all at the same moment.
constexpr std::int64_t kJitterPart = 10;
constexpr int kBatch = 200;  // claims or events a round sends at most

void tell(const std::string& line) {
  write_diagnostic("teevend: " + under_heading("registry", line) + "\n", Priority::warning);
}

// One round's work on the worker's own connections.
class Courier {
 public:
  Courier(Files& files, Clock& clock, const std::string& conninfo, const std::string& station,
          int cancel_fd, int timeout_s, std::int64_t run, std::atomic<bool>* range_issued_required,
          const std::string& key, RegistryOutage* outage)
      : files_(files),
        clock_(clock),
        outage_(outage),
        registry_(conninfo, station, cancel_fd),
        timeout_s_(std::max(timeout_s, 5)),
        range_issued_required_(range_issued_required) {
    registry_.set_run(run);
    registry_.set_key(key);
  }

  // One round; with `ask`, the double uses are asked for too. True when the
  // registry answered everything asked of it; `*busy` tells whether there
  // was anything to do (a claim delivered, events shipped, a double use
  // learnt). The database is opened anew each round: one moved aside and
  // started anew is then the new one, whose record id tells it apart.
  bool round(bool ask, bool* busy) {
    busy_ = false;
    bool ok = open() && round_on_database(ask);
    db_.reset();
    *busy = busy_;
    return ok;
  }

  void release() { registry_.release(); }

 private:
  std::int64_t deadline_after(int seconds) {
    return clock_.monotonic_ns() + std::int64_t{seconds} * 1'000'000'000;
  }

  bool round_on_database(bool ask) {
    std::int64_t record = db_->meta(kMetaRecord, 0);
    if (record != record_) {
      // Another record than the last round's (the first, or one started
      // anew): its outbox and its events are its own, and the ticket log is
      // checked against the registry again.
      record_ = record;
      registry_.set_record(record);
      checked_ = false;
    }
    if (!deliver_claims()) return false;
    if (!deliver_draws()) return false;
    if (!ship_events()) return false;
    if (!checked_ && !check_log()) return false;
    // The call that asks for the double uses records the contact too: one
    // round trip a round that finds nothing to send.
    if (ask && !learn_double_uses()) return false;
    return true;
  }

  bool open() {
    Status st = EventStore::open(kAuditFile, &db_);
    if (!st.ok()) {
      if (!db_told_) tell(st.what + "; nothing is delivered until it opens");
      db_told_ = true;
      db_.reset();
      return false;
    }
    db_told_ = false;
    return true;
  }

  bool local_failed(const Status& st) {
    if (!db_told_) tell(st.what + "; delivery waits");
    db_told_ = true;
    db_.reset();
    return false;
  }

  // True when `st` is ok. An unanswered registry is told once an outage; one
  // that refuses this station (its login, its name, a privilege) is no
  // outage: it is told as such, and again every few minutes.
  bool answered(const Status& st) {
    if (st.ok()) {
      // Its return is told once, by the desk or by the worker.
      const bool back = outage_ != nullptr ? outage_->answers_again() : away_;
      const bool was_refused = refused_.ended();
      if (back || was_refused) tell("it answers again");
      away_ = false;
      return true;
    }
    // Cancelled: the station stops, and what waits is delivered after its
    // next start; nothing is wrong.
    if (st.cancelled()) return false;
    if (st.refused()) {
      if (refused_.due(clock_.monotonic_ns())) {
        tell(st.what + "; the registry refuses this station: its set-up must be mended, the " +
             "outbox waits for it");
      }
      return false;
    }
    if (!away_) {
      tell(st.what + "; the outbox waits for it");
      if (outage_ != nullptr) outage_->told_away();
    }
    away_ = true;
    return false;
  }

  // An event of the worker's, with the next id of the record (as the
  // audit gives them: never one given before).
  Status add_event(AuditKind kind, const std::string& ticket, const std::string& detail) {
    return db_->add_event(kind, ticket, detail, clock_.calendar_ms());
  }

  // Sets aside what the registry refused: in the registry (for
  // `teevend-registry status`), in the record (for the report's list of what
  // to make good) and on the operator's line. False when the registry did
  // not answer (the item is tried again).
  bool set_aside(const char* kind, AuditKind local, const std::string& ticket,
                 const std::string& item, const std::string& why, const std::string& line) {
    Status st = registry_.set_aside(kind, item, why, deadline_after(timeout_s_));
    if (!st.ok() && !st.rejected() && !answered(st)) return false;
    st = add_event(local, ticket, item + ": " + why);
    if (!st.ok()) return local_failed(st);
    tell(line + ": " + why + "; it is set aside for the attendant");
    return true;
  }

  // The ticket log against the registry, by content: every ticket of it
  // claimed, a double use recorded where another station holds one, and
  // this station's claims of earlier runs that the log does not hold (never
  // dispensed: a stop or a crash between the claim and the log line) found
  // and recorded.
  bool check_log() {
    std::string raw;
    Status st = read_whole(files_, kTicketLog, &raw);
    if (!st.ok() && !st.not_found()) return local_failed(st);
    std::vector<std::string> tickets;
    for (std::string& line : record_lines(raw)) {
      if (line.size() == 10 && storable(line)) tickets.push_back(std::move(line));
    }
    std::vector<Reconciled> found;
    st = registry_.reconcile(tickets, clock_.calendar_ms(), &found, deadline_after(timeout_s_));
    if (!answered(st)) return false;
    if (range_issued_required_ != nullptr && registry_.range_issued_required()) {
      range_issued_required_->store(*registry_.range_issued_required());
    }
    int again = 0;
    for (const Reconciled& r : found) {
      if (r.kind == Reconciled::claimed_again) {
        ++again;
      } else if (r.kind == Reconciled::not_dispensed) {
        st = add_event(AuditKind::claim_not_dispensed, r.ticket,
                       "claimed here before the last start, not in the ticket log");
        if (!st.ok()) return local_failed(st);
        tell("ticket " + shown(r.ticket) +
             " was claimed here but is not in the ticket log: it was never dispensed; make it "
             "good");
      }
    }
    if (again > 0) {
      tell(std::to_string(again) + (again == 1 ? " ticket" : " tickets") +
           " of the ticket log had no claim in the registry: claimed now");
    }
    checked_ = true;
    return true;
  }

  // The double uses this station is a side of, recorded and told here once;
  // and once more, each that turned out void after it was told (the claim
  // that held the ticket was taken back: that station never dispensed it),
  // which takes it off the record's list to make good.
  bool learn_double_uses() {
    std::vector<DoubleUseSeen> uses;
    Status st = registry_.double_uses_untold(&uses, deadline_after(timeout_s_));
    if (!answered(st)) return false;
    for (const DoubleUseSeen& u : uses) {
      busy_ = true;
      // The uses in the order they were honoured; the event at this
      // station's own, so that the report lists it when it happened.
      const bool holder_first = u.at_ms <= u.other_at_ms;
      const std::string& first = holder_first ? u.station : u.other_station;
      const std::string& again = holder_first ? u.other_station : u.station;
      const std::int64_t first_ms = holder_first ? u.at_ms : u.other_at_ms;
      const std::int64_t again_ms = holder_first ? u.other_at_ms : u.at_ms;
      std::string words = double_use_words(u.ticket, shown(first), local_time(first_ms),
                                           shown(again), local_time(again_ms));
      if (u.voided) {
        // In the double use's own words, which take it off the list to
        // make good; when it was learnt.
        st = add_event(AuditKind::double_use_void, u.ticket, words);
        if (!st.ok()) return local_failed(st);
        tell("ticket " + shown(u.ticket) + " was not used twice after all: " + shown(u.station) +
             " took its claim back, never having dispensed it; the double use told before is "
             "void, nothing to make good");
      } else {
        const std::int64_t here_ms = u.station == registry_.station() ? u.at_ms : u.other_at_ms;
        st = db_->add_event(AuditKind::double_use, u.ticket, words, here_ms);
        if (!st.ok()) return local_failed(st);
        tell("ticket " + shown(u.ticket) + " was used twice: " + words);
      }
      if (!answered(registry_.double_use_told(u, deadline_after(timeout_s_)))) return false;
    }
    return true;
  }

  bool deliver_claims() {
    for (;;) {
      std::vector<QueuedClaim> queued;
      Status st = db_->queued(kBatch, &queued);
      if (!st.ok()) return local_failed(st);
      if (queued.empty()) return true;
      busy_ = true;
      for (const QueuedClaim& c : queued) {
        const std::string item = "ticket " + ticket_code(c.ticket) + " at " + local_time(c.at_ms);
        if (c.withdraw) {
          st = registry_.withdraw(c.ticket, c.at_ms, deadline_after(timeout_s_));
          if (st.rejected()) {
            tell("the withdrawal of the claim of " + item + " was refused: " + st.what +
                 "; it is dropped");
          } else if (!answered(st)) {
            return false;
          }
          st = db_->unqueue(c.id);
          if (!st.ok()) return local_failed(st);
          continue;
        }
        std::string why;
        ClaimOwner owner;
        ClaimResult r = registry_.deliver_claim(c.ticket, c.balls, c.at_ms,
                                                deadline_after(timeout_s_), &why, &owner);
        if (r == ClaimResult::refused) return answered(Status::Of(Fault::refused, why));
        if (r == ClaimResult::offline) return answered(Status::Of(Fault::outage, why));
        answered(Status::Ok());
        if (r == ClaimResult::rejected &&
            !set_aside("claim", AuditKind::claim_refused, c.ticket, item, why,
                       "the claim of ticket " + shown(c.ticket) + " honoured here was refused")) {
          return false;
        }
        if (r == ClaimResult::not_issued || r == ClaimResult::expired) {
          // The range takes only issued tickets: the claim is recorded (the
          // ticket used) and the registry set it aside; so does the record.
          if (range_issued_required_ != nullptr) range_issued_required_->store(true);
          const std::string words =
              r == ClaimResult::expired
                  ? "it was honoured here after its end, and the range takes only issued tickets"
                  : "it was never issued, and the range takes only issued tickets";
          st = add_event(AuditKind::claim_refused, c.ticket, item + ": " + words);
          if (!st.ok()) return local_failed(st);
          tell("ticket " + shown(c.ticket) + " was honoured here while the registry did not " +
               "answer: " + words + "; it is set aside for the attendant");
        }
        if (r == ClaimResult::voided) {
          // The owner voided the ticket, and it was honoured here all the
          // same: the claim is recorded (the ticket used) and the registry
          // set it aside; so does the record.
          const std::string words = "the range's owner voided it";
          st = add_event(AuditKind::claim_refused, c.ticket, item + ": " + words);
          if (!st.ok()) return local_failed(st);
          tell("ticket " + shown(c.ticket) + " was honoured here while the registry did not " +
               "answer: " + words + "; it is set aside for the attendant");
        }
        // A double use (already_claimed) is recorded by the registry, and
        // learnt from it by both stations (learn_double_uses).
        st = db_->unqueue(c.id);
        if (!st.ok()) return local_failed(st);
      }
    }
  }

  // The ball card draws of the outbox, each ended in the registry with
  // what the record says its request gave (the balls not given credited
  // back to the card), an offline one delivered first. A draw of this run
  // whose request is not recorded yet is having its balls given: it waits.
  // One of an earlier run that the record does not hold (a kill or a power
  // cut between the draw and the record): nobody can tell what it gave; it
  // stays open in the registry, listed there, and is recorded here.
  bool deliver_draws() {
    std::vector<QueuedDraw> draws;
    Status st = db_->queued_draws(kBatch, &draws);
    if (!st.ok()) return local_failed(st);
    const std::string this_run = std::to_string(registry_.run_id()) + "-";
    for (const QueuedDraw& d : draws) {
      int asked = d.balls, given = d.balls;
      bool recorded = d.kind == QueuedDraw::end;
      if (!recorded) {
        st = db_->draw_given(d.ref, &recorded, &asked, &given);
        if (!st.ok()) return local_failed(st);
        if (!recorded && d.ref.starts_with(this_run)) continue;
      }
      busy_ = true;
      const std::string item = "ball card " + shown(d.card) + " at " + local_time(d.at_ms) +
                               " (draw " + shown(d.ref) + ")";
      if (d.kind == QueuedDraw::offline) {
        std::string why;
        int balance = 0;
        const DrawResult r = registry_.deliver_draw(d.card, d.balls, d.at_ms, d.ref,
                                                    deadline_after(timeout_s_), &why, &balance);
        if (r == DrawResult::refused) return answered(Status::Of(Fault::refused, why));
        if (r == DrawResult::offline) return answered(Status::Of(Fault::outage, why));
        answered(Status::Ok());
        if (r != DrawResult::drawn) {
          const std::string words = r == DrawResult::unknown
                                        ? "honoured here offline, no such card in the registry"
                                        : why;
          st = add_event(AuditKind::ball_card_refused, d.card, item + ": " + words);
          if (!st.ok()) return local_failed(st);
          tell("the draw of " + item + " was refused: " + words + "; it is set aside");
          st = db_->unqueue(d.id);
          if (!st.ok()) return local_failed(st);
          continue;
        }
        if (balance < 0) {
          st = add_event(AuditKind::ball_card_below_zero, d.card,
                         item + ": balance " + std::to_string(balance));
          if (!st.ok()) return local_failed(st);
          tell(item + ", honoured here while the registry did not answer, took the card below " +
               "zero: its balance is " + std::to_string(balance) + " balls");
        }
      }
      DrawEnd end = DrawEnd::ended;
      st = registry_.end_draw(d.ref, recorded ? given : -1, deadline_after(timeout_s_), &end);
      if (st.rejected()) {
        tell("the end of the " + item + " was refused: " + st.what + "; it is dropped");
      } else if (!answered(st)) {
        return false;
      } else if (end == DrawEnd::open) {
        st = add_event(AuditKind::ball_card_open, d.card,
                       item + ": the station ended before its record told what the draw gave; " +
                           "it stays open in the registry");
        if (!st.ok()) return local_failed(st);
        tell("the " + item + " was made before the last start, and nothing tells whether its " +
             "balls were given: it stays open in the registry for the attendant");
      } else if (end == DrawEnd::credited) {
        const std::string words =
            d.kind == QueuedDraw::end
                ? "nothing was given"
                : std::to_string(given) + " of its " + std::to_string(asked) + " balls were given";
        st = add_event(AuditKind::ball_card_credited, d.card,
                       item + ": " + words + "; the rest was credited back to the card");
        if (!st.ok()) return local_failed(st);
        tell("the " + item + ": " + words + "; the rest was credited back to the card");
      }
      st = db_->unqueue(d.id);
      if (!st.ok()) return local_failed(st);
    }
    return true;
  }

  // Ships `events`; a batch the registry refuses is sent again one event at
  // a time, and each event it refuses is set aside. False when the registry
  // did not answer.
  bool ship(const std::vector<RegistryEvent>& events) {
    Status st = registry_.add_events(events, deadline_after(timeout_s_));
    if (!st.rejected()) return answered(st);
    for (const RegistryEvent& e : events) {
      st = registry_.add_events({e}, deadline_after(timeout_s_));
      if (!st.rejected()) {
        if (!answered(st)) return false;
        continue;
      }
      std::string item = "event " + std::to_string(e.id) + " (" + ticket_code(e.kind) + ") of " +
                         ticket_code(e.day);
      if (!set_aside("event", AuditKind::event_refused, e.token.value_or(""), item, st.what,
                     "the " + item + " was refused")) {
        return false;
      }
    }
    return true;
  }

  bool ship_events() {
    for (;;) {
      std::vector<EventRow> events;
      Status st = db_->events_after(db_->meta(kMetaShipped, 0), kBatch, &events);
      if (!st.ok()) return local_failed(st);
      if (events.empty()) return true;
      busy_ = true;
      if (!ship(events)) return false;
      st = db_->set_meta(kMetaShipped, events.back().id);
      if (!st.ok()) return local_failed(st);
    }
  }

  Files& files_;
  Clock& clock_;
  RegistryOutage* outage_;
  Registry registry_;
  int timeout_s_;
  std::atomic<bool>* range_issued_required_;
  std::unique_ptr<EventStore> db_;
  std::int64_t record_ = -1;  // the record id of the last round's database
  bool checked_ = false;
  bool busy_ = false;
  bool away_ = false;
  Reminder refused_;  // the registry refuses this station
  bool db_told_ = false;
};

}  // namespace

RegistryWorker::RegistryWorker(Files& files, Clock& clock, std::string conninfo,
                               std::string station, int timeout_s, std::int64_t run_id,
                               Waker& waker, std::atomic<bool>* range_issued_required,
                               std::string key, RegistryOutage* outage)
    : files_(files),
      clock_(clock),
      conninfo_(std::move(conninfo)),
      station_(std::move(station)),
      timeout_s_(timeout_s),
      run_(run_id),
      waker_(waker),
      range_issued_required_(range_issued_required),
      key_(std::move(key)),
      outage_(outage) {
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
  Courier courier(files_, clock_, conninfo_, station_, waker_.cancel_fd(), timeout_s_, run_,
                  range_issued_required_, key_, outage_);
  std::int64_t pause = kRoundMs;  // after a failure: between tries
  std::int64_t idle = kRoundMs;   // between the asks for double uses
  std::int64_t asked_ms = 0;      // the last ask's time (monotonic, real)
  bool failed = true;             // the first round asks
  // Without the random source (libsodium does not start), no jitter.
  const bool jitter = sodium_init() >= 0;
  while (!waker_.cancelled()) {
    const std::int64_t now = monotonic_ns() / 1'000'000;
    // A round after a failure asks again whatever it is woken for.
    const bool ask = failed || now - asked_ms >= idle;
    bool ok = false, busy = false;
    try {
      ok = courier.round(ask, &busy);
    } catch (const std::exception& e) {
      tell(std::string("the worker failed: ") + e.what() + "; it tries again");
    }
    failed = !ok;
    std::int64_t sleep_ms;
    if (!ok) {
      pause = std::min(pause * 2, kLongestPauseMs);
      sleep_ms = pause;
    } else {
      pause = kRoundMs;
      if (busy) {
        idle = kRoundMs;
      } else if (ask) {
        idle = std::min(idle * 2, kLongestIdleMs);  // nothing happens: the asks space out
      }
      if (ask) asked_ms = now;
      sleep_ms = std::max<std::int64_t>(asked_ms + idle - monotonic_ns() / 1'000'000, 1);
    }
    if (jitter) {
      sleep_ms += randombytes_uniform(static_cast<std::uint32_t>(sleep_ms / kJitterPart + 1));
    }
    if (!ok || sleep_ms >= kReleaseAfterMs) courier.release();
    if (!waker_.sleep(sleep_ms)) break;
  }
}

}  // namespace teevend
