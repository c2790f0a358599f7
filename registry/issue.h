// The owner's side of issued tickets: `teevend-registry issue` draws fresh
// tickets and commits them in one transaction; `reprint` finds tickets that
// were issued, to print them again.
//
// A ticket is nine characters of kTicketAlphabet and then the digit of its
// balls. The alphabet holds only what a Code 128 label and a keyboard-wedge
// scanner carry unchanged: digits and capital letters, one key each on the
// scanner's keyboard layout, nothing that the layouts of a range's tills
// move about (no punctuation) and nothing that needs a second character set
// of the barcode; and of those none that a person typing a ticket off its
// label takes for another (0 and O, 1 and I). Tickets issued before were
// drawn from kEarlierTicketAlphabet, which also holds 0, 1, I and O: they
// are honoured and printed again as any other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pg.h"
#include "platform/status.h"

namespace teevend {

inline constexpr std::string_view kTicketAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";
inline constexpr std::string_view kEarlierTicketAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// A fresh ticket: nine characters drawn from kTicketAlphabet by libsodium's
// generator (sodium_init() first), then the digit `balls`.
std::string fresh_ticket(int balls);

// A ticket the registry issued: its balls and the end of its validity
// (Unix time in milliseconds).
struct IssuedTicket {
  std::string ticket;
  int balls = 0;
  std::int64_t valid_until_ms = 0;
};

// Issues `count` fresh tickets of `balls` balls, valid until the instant
// `valid_until_ms` (Unix time in milliseconds), in one transaction: all of
// them committed, or none. A ticket already issued or claimed is drawn
// again. Each statement answers within `answer_ns`. `issued` (when given) is
// told how many are drawn so far.
Status issue_tickets(PgConnection& conn, int balls, int count, std::int64_t valid_until_ms,
                     std::int64_t answer_ns, std::vector<IssuedTicket>* out,
                     const std::function<void(std::size_t)>& issued = {});

// The issued tickets among `tickets`, in their order; those that expired
// long ago and moved to the archive in `*archived`, and those never issued
// in `*never`.
Status find_issued(PgConnection& conn, const std::vector<std::string>& tickets,
                   std::int64_t answer_ns, std::vector<IssuedTicket>* found,
                   std::vector<std::string>* archived, std::vector<std::string>* never);

}  // namespace teevend
