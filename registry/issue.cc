#include "registry/issue.h"

#include <errno.h>
#include <sodium.h>

#include <map>

#include "platform/clock.h"
#include "records/text.h"
#include "registry/registry.h"
#include "registry/sql_text.h"

namespace teevend {
namespace {

// One issued ticket from a row of (ticket, balls, valid_until in ms).
bool read_issued(const std::vector<std::optional<std::string>>& row, IssuedTicket* out) {
  if (row.size() != 3 || !row[0] || !row[1] || !row[2]) return false;
  const auto balls = whole_number(*row[1]), until = whole_number(*row[2]);
  if (!balls || *balls < 1 || *balls > 4 || !until) return false;
  out->ticket = *row[0];
  out->balls = static_cast<int>(*balls);
  out->valid_until_ms = *until;
  return true;
}

}  // namespace

std::string fresh_ticket(int balls) {
  std::string t;
  for (int i = 0; i < 9; ++i) {
    t += kTicketAlphabet[randombytes_uniform(static_cast<std::uint32_t>(kTicketAlphabet.size()))];
  }
  t += static_cast<char>('0' + balls);
  return t;
}

Status issue_tickets(PgConnection& conn, int balls, int count, std::int64_t valid_until_ms,
                     std::int64_t answer_ns, std::vector<IssuedTicket>* out,
                     const std::function<void(std::size_t)>& issued) {
  auto deadline = [answer_ns] { return monotonic_ns() + answer_ns; };
  std::vector<IssuedTicket> tickets;
  Status st = conn.begin("issue", deadline());
  const std::string n = std::to_string(balls), until = std::to_string(valid_until_ms);
  while (st.ok() && tickets.size() < static_cast<std::size_t>(count)) {
    PgRows rows;
    // A ticket already issued or claimed is drawn again.
    st = conn.query("issue", sql::issue_ticket, {fresh_ticket(balls), n, until}, deadline(), &rows);
    if (!st.ok() || rows.rows.empty()) continue;
    IssuedTicket t;
    if (!read_issued(rows.rows[0], &t)) {
      st = Status{EPROTO, "registry: issue: an answer it cannot read"};
    } else {
      tickets.push_back(std::move(t));
      if (issued) issued(tickets.size());
    }
  }
  if (st.ok()) st = conn.commit("issue", deadline());
  if (!st.ok()) return st;  // the connection is dropped with its transaction
  *out = std::move(tickets);
  return Status::Ok();
}

Status find_issued(PgConnection& conn, const std::vector<std::string>& tickets,
                   std::int64_t answer_ns, std::vector<IssuedTicket>* found,
                   std::vector<std::string>* archived, std::vector<std::string>* never) {
  const std::string array =
      pg_array(std::vector<std::optional<std::string>>(tickets.begin(), tickets.end()));
  PgRows rows, moved;
  Status st = conn.query("reprint", sql::find_issued, {array}, monotonic_ns() + answer_ns, &rows);
  if (st.ok()) {
    st = conn.query("reprint", sql::archived_tickets, {array}, monotonic_ns() + answer_ns, &moved);
  }
  if (!st.ok()) return st;
  std::map<std::string, bool> in_archive;
  for (const auto& row : moved.rows) {
    if (!row.empty() && row[0]) in_archive[*row[0]] = true;
  }
  std::map<std::string, IssuedTicket> by_ticket;
  for (const auto& row : rows.rows) {
    IssuedTicket t;
    if (!read_issued(row, &t)) return Status{EPROTO, "registry: reprint: an answer it cannot read"};
    by_ticket[t.ticket] = t;
  }
  found->clear();
  archived->clear();
  never->clear();
  for (const std::string& t : tickets) {
    auto it = by_ticket.find(t);
    if (it != by_ticket.end()) {
      found->push_back(it->second);
    } else if (in_archive.count(t) != 0) {
      archived->push_back(t);
    } else {
      never->push_back(t);
    }
  }
  return Status::Ok();
}

}  // namespace teevend
