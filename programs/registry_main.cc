// teevend-registry: looks after the shared ticket registry.
//   init [--role NAME] [--issued required|optional]
//                                                 makes or upgrades the schema, sets
//                                                 whether the range takes only issued
//                                                 tickets, and prints the GRANTs a
//                                                 station's role needs
//   add-station NAME --login ROLE                 adds a station, for its login role
//   issue --balls N [--count K] [--valid-days D]  issues K fresh tickets, one a line
//         [--sheet FILE.svg [--paper a4|letter]]  and prints them on sheets of labels
//         [--labels DIR [--width-mm W] [--dpi N]] and one PNG label a ticket
//   reprint TICKET... --sheet ... | --labels ...  prints issued tickets again
//   status                                        each station's last contact and claims,
//                                                 this folder's outbox, the double uses,
//                                                 the claims never dispensed and what
//                                                 the registry set aside
//   prune [--events-days N] [--issued-expired-days N]
//                                                 removes old events, moves tickets
//                                                 expired long ago to the archive
// The registry is the one of TEEVEND.CFG in the working directory, or
// --registry CONNINFO. Bad use ends with status 2, a registry that fails
// with status 1.
#include <getopt.h>
#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audit/audit.h"
#include "labels/labels.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/pg.h"
#include "platform/posix.h"
#include "platform/program_io.h"
#include "platform/sqlite.h"
#include "platform/stop.h"
#include "programs/cli.h"
#include "records/text.h"
#include "registry/issue.h"
#include "registry/registry.h"
#include "registry/upkeep.h"
#include "station/settings.h"

namespace teevend {
namespace {

const Program& kProgram = kRegistryProgram;

// How long the registry may take to answer each step.
constexpr std::int64_t kAnswerNs = 30'000'000'000;

constexpr int kDefaultValidDays = 30;
// The double uses that status lists one by one.
constexpr std::size_t kListedDoubleUses = 50;

void say(const std::string& text) {
  write_diagnostic(std::string(kProgram.name) + ": " + text + "\n", Priority::error);
}

int refuse(const std::string& what) {
  return refuse_command_line(kProgram, what);
}

struct Command {
  std::string name;
  std::optional<std::string> registry;
  std::optional<std::string> role;
  std::optional<int> balls;
  std::optional<int> count;
  std::optional<int> valid_days;
  std::optional<bool> issued_required;
  std::optional<std::string> login;
  std::string station;  // add-station
  // prune: --events-days and --issued-expired-days
  std::optional<int> events_days;
  std::optional<int> expired_days;
  // Printing, for issue and reprint: sheets of labels, a label a ticket.
  std::optional<std::string> sheet, labels;
  std::optional<bool> letter;  // --paper
  std::optional<int> width_mm, dpi;
  std::vector<std::string> tickets;  // reprint
};

constexpr int kDefaultWidthMm = 58;
constexpr int kDefaultDpi = 203;

// The options' values, which the command line checked, into `cmd`.
void take_options(const std::vector<GivenOption>& given, Command* cmd) {
  for (const GivenOption& g : given) {
    int n = 0;
    if (g.name == "registry") cmd->registry = g.value;
    if (g.name == "role") cmd->role = g.value;
    if (g.name == "login") cmd->login = g.value;
    if (g.name == "issued") cmd->issued_required = g.value == "required";
    if (g.name == "balls" && whole_number_in(g.value, 1, 4, &n)) cmd->balls = n;
    if (g.name == "count" && whole_number_in(g.value, 1, kMaxIssueCount, &n)) cmd->count = n;
    if (g.name == "valid-days" && whole_number_in(g.value, 1, kMaxValidDays, &n)) {
      cmd->valid_days = n;
    }
    if (g.name == "events-days" && whole_number_in(g.value, 1, kMaxPruneDays, &n)) {
      cmd->events_days = n;
    }
    if (g.name == "issued-expired-days" && whole_number_in(g.value, 1, kMaxPruneDays, &n)) {
      cmd->expired_days = n;
    }
    if (g.name == "sheet") cmd->sheet = g.value;
    if (g.name == "labels") cmd->labels = g.value;
    if (g.name == "paper") cmd->letter = g.value == "letter";
    if (g.name == "width-mm" && whole_number_in(g.value, kMinLabelWidthMm, kMaxLabelWidthMm, &n)) {
      cmd->width_mm = n;
    }
    if (g.name == "dpi" && whole_number_in(g.value, kMinLabelDpi, kMaxLabelDpi, &n)) cmd->dpi = n;
  }
}

// The command and its arguments, and the options each command takes; or the
// exit status.
std::optional<int> take_command(const std::vector<std::string>& operands, Command* cmd) {
  auto next = operands.begin();
  if (next == operands.end())
    return refuse("a command is needed: init, add-station, issue, reprint, status or prune");
  cmd->name = *next++;
  if (cmd->name != "init" && cmd->name != "issue" && cmd->name != "status" &&
      cmd->name != "add-station" && cmd->name != "prune" && cmd->name != "reprint") {
    return refuse("unknown command '" + shown(cmd->name) +
                  "' (init, add-station, issue, reprint, status or prune)");
  }
  if (cmd->name == "add-station") {
    if (next == operands.end()) return refuse("add-station needs the station's name");
    cmd->station = *next++;
    if (!is_station_name(cmd->station)) {
      return refuse("bad station name '" + shown(cmd->station) +
                    "' (1 to 32 letters, digits, '.', '_' or '-')");
    }
    if (!cmd->login) return refuse("add-station needs --login ROLE");
  }
  if (cmd->name == "reprint") {
    // Each ticket once, in the order given.
    for (; next != operands.end(); ++next) {
      if (std::find(cmd->tickets.begin(), cmd->tickets.end(), *next) == cmd->tickets.end()) {
        cmd->tickets.push_back(*next);
      }
    }
    if (cmd->tickets.empty()) return refuse("reprint needs the tickets to print again");
    if (!cmd->sheet && !cmd->labels)
      return refuse("reprint needs --sheet FILE.svg or --labels DIR");
  }
  if (next != operands.end()) return refuse("unexpected argument '" + shown(*next) + "'");
  if (cmd->role && cmd->name != "init") return refuse("--role is for init only");
  if (cmd->issued_required && cmd->name != "init") return refuse("--issued is for init only");
  if (cmd->login && cmd->name != "add-station") return refuse("--login is for add-station only");
  if ((cmd->balls || cmd->count || cmd->valid_days) && cmd->name != "issue") {
    return refuse("--balls, --count and --valid-days are for issue only");
  }
  if (cmd->name == "issue" && !cmd->balls) return refuse("issue needs --balls N (1 to 4)");
  if ((cmd->events_days || cmd->expired_days) && cmd->name != "prune") {
    return refuse("--events-days and --issued-expired-days are for prune only");
  }
  if (cmd->name == "prune" && !cmd->events_days && !cmd->expired_days) {
    return refuse("prune needs --events-days N or --issued-expired-days N, or both");
  }
  if ((cmd->sheet || cmd->labels) && cmd->name != "issue" && cmd->name != "reprint") {
    return refuse("--sheet and --labels are for issue and reprint only");
  }
  if (cmd->letter && !cmd->sheet) return refuse("--paper is for --sheet only");
  if ((cmd->width_mm || cmd->dpi) && !cmd->labels) {
    return refuse("--width-mm and --dpi are for --labels only");
  }
  return std::nullopt;
}

// The command line: the command and its options, or the exit status.
std::optional<int> take_arguments(int argc, char** argv, Command* cmd) {
  std::vector<GivenOption> given;
  std::vector<std::string> operands;
  if (std::optional<int> done = take_command_line(kProgram, argc, argv, &given, &operands)) {
    return done;
  }
  take_options(given, cmd);
  return take_command(operands, cmd);
}

// The registry to use: --registry, or TEEVEND.CFG's.
std::optional<int> find_registry(Files& files, Command* cmd) {
  std::string conninfo, error;
  switch (teevend::find_registry(files, cmd->registry, &conninfo, &error)) {
    case RegistryFound::found:
      cmd->registry = conninfo;
      return std::nullopt;
    case RegistryFound::bad_settings:
      say(error);
      return 2;
    case RegistryFound::bad_given:
    case RegistryFound::none:
      break;
  }
  return refuse(error);
}

Status connect(const Command& cmd, std::unique_ptr<PgConnection>* conn) {
  return PgConnection::connect({*cmd.registry, kProgram.name}, monotonic_ns() + kAnswerNs, conn);
}

int failed(const Command& cmd, const Status& st) {
  say(st.what + " (registry " + mask_conninfo(*cmd.registry) + ")");
  return 1;
}

int init(const Command& cmd) {
  std::unique_ptr<PgConnection> conn;
  Status st = connect(cmd, &conn);
  SchemaChange change;
  if (st.ok()) st = init_registry(*conn, monotonic_ns() + kAnswerNs, &change);
  if (st.ok() && cmd.issued_required) {
    st = set_issued_required(*conn, *cmd.issued_required, monotonic_ns() + kAnswerNs);
  }
  if (!st.ok()) return failed(cmd, st);
  if (change.from == 0) {
    say("schema version " + std::to_string(change.to) + " created");
  } else if (change.from != change.to) {
    say("schema upgraded from version " + std::to_string(change.from) + " to " +
        std::to_string(change.to));
  } else {
    say("schema version " + std::to_string(change.to) + " is current; nothing to upgrade");
  }
  if (cmd.issued_required) {
    say(*cmd.issued_required ? "the range takes only issued tickets"
                             : "the range takes any ticket not used before");
  }
  // The GRANTs go to standard output, for the database's owner to run.
  write_output(station_grants(cmd.role.value_or(kDefaultStationRole)));
  return 0;
}

int add_station(const Command& cmd) {
  std::unique_ptr<PgConnection> conn;
  Status st = connect(cmd, &conn);
  if (st.ok()) {
    st = teevend::add_station(*conn, cmd.station, *cmd.login, monotonic_ns() + kAnswerNs);
  }
  if (!st.ok()) return failed(cmd, st);
  say("station " + cmd.station + " added for the login " + *cmd.login);
  return 0;
}

// The sheets' files: FILE.svg for one page, FILE-1.svg, FILE-2.svg ... for more.
std::string sheet_file(const std::string& sheet, std::size_t page, std::size_t pages) {
  if (pages == 1) return sheet;
  return sheet.substr(0, sheet.size() - 4) + "-" + std::to_string(page + 1) + ".svg";
}

std::string label_file(const std::string& dir, const std::string& ticket) {
  return dir + (dir.back() == '/' ? "" : "/") + ticket + ".png";
}

// The folders that the printing writes in are there: asked before the
// tickets are issued, so that nothing is issued for a folder that is not.
bool folders_ready(Files& files, const Command& cmd, const char* nothing) {
  std::vector<std::string> folders;
  if (cmd.labels) folders.push_back(*cmd.labels);
  if (cmd.sheet) folders.push_back(folder_of(*cmd.sheet));
  for (const std::string& f : folders) {
    FileInfo info;
    Status st = files.info(f, &info);
    if (st.ok() && !info.folder) st = Status::Error(ENOTDIR, "stat", f);
    if (!st.ok()) {
      say(st.what + "; " + nothing);
      return false;
    }
  }
  return true;
}

// Writes the labels and the sheets of `tickets` as asked, each file whole
// or not at all, in the tickets' order. On a failure it says which files are
// whole and that the tickets are issued. Returns the exit status.
int print_tickets(Files& files, const Command& cmd, const std::vector<IssuedTicket>& tickets) {
  std::vector<Label> labels;
  for (const IssuedTicket& t : tickets) {
    labels.push_back({t.ticket, t.balls, local_time(t.valid_until_ms).substr(0, 16)});
  }
  // Each file's name and how to draw it, in the order they are written.
  std::vector<std::pair<std::string, std::function<Status(std::string*)>>> out;
  if (cmd.labels) {
    const double width = cmd.width_mm.value_or(kDefaultWidthMm);
    const int dpi = cmd.dpi.value_or(kDefaultDpi);
    for (const Label& l : labels) {
      out.emplace_back(label_file(*cmd.labels, l.ticket), [&l, width, dpi](std::string* png) {
        return label_png(l, width, dpi, png);
      });
    }
  }
  if (cmd.sheet) {
    const Paper paper = cmd.letter.value_or(false) ? kLetter : kA4;
    const std::size_t per_page = static_cast<std::size_t>(labels_per_page(paper));
    const std::size_t pages = (labels.size() + per_page - 1) / per_page;
    for (std::size_t p = 0; p < pages; ++p) {
      auto first = labels.begin() + static_cast<std::ptrdiff_t>(p * per_page);
      auto last =
          labels.begin() + static_cast<std::ptrdiff_t>(std::min(labels.size(), (p + 1) * per_page));
      std::vector<Label> page(first, last);
      out.emplace_back(sheet_file(*cmd.sheet, p, pages),
                       [page, paper](std::string* svg) { return sheet_svg(page, paper, svg); });
    }
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::string bytes;
    Status st = out[i].second(&bytes);
    if (st.ok()) st = replace_file(files, out[i].first, out[i].first + ".tmp", bytes);
    if (st.ok()) continue;
    std::string whole = "no file was written whole";
    if (i == 1) whole = "the first file, " + out[0].first + ", is whole";
    if (i > 1) {
      whole = "the first " + std::to_string(i) + " of the " + std::to_string(out.size()) +
              " files (" + out[0].first + " to " + out[i - 1].first + ") are whole";
    }
    say(under_heading("print", st.what) + "; " + whole + "; " +
        (tickets.size() == 1 ? "the ticket is issued"
                             : "the " + std::to_string(tickets.size()) + " tickets are issued") +
        ": teevend-registry reprint prints them again");
    return 1;
  }
  return 0;
}

int issue(Files& files, const Command& cmd) {
  if (sodium_init() < 0) {
    say("the random generator could not be started");
    return 1;
  }
  if (!folders_ready(files, cmd, "nothing issued or printed")) return 1;
  std::unique_ptr<PgConnection> conn;
  Status st = connect(cmd, &conn);
  std::vector<IssuedTicket> tickets;
  if (st.ok()) {
    st = issue_tickets(*conn, *cmd.balls, cmd.count.value_or(1),
                       cmd.valid_days.value_or(kDefaultValidDays), kAnswerNs, &tickets);
  }
  if (!st.ok()) return failed(cmd, st);
  // Committed: the tickets first, then what prints them.
  std::string out;
  for (const IssuedTicket& t : tickets) out += t.ticket + "\n";
  write_output(out);
  return print_tickets(files, cmd, tickets);
}

int reprint(Files& files, const Command& cmd) {
  if (!folders_ready(files, cmd, "nothing printed")) return 1;
  std::unique_ptr<PgConnection> conn;
  Status st = connect(cmd, &conn);
  std::vector<IssuedTicket> found;
  std::vector<std::string> archived, never;
  if (st.ok()) st = find_issued(*conn, cmd.tickets, kAnswerNs, &found, &archived, &never);
  if (!st.ok()) return failed(cmd, st);
  // Each refused ticket named: "never issued: A", "never issued (3): A, B, C".
  auto refused = [](const char* why, const std::vector<std::string>& tickets) {
    std::string which;
    for (const std::string& t : tickets) which += (which.empty() ? "" : ", ") + shown(t);
    return std::string(why) +
           (tickets.size() == 1 ? "" : " (" + std::to_string(tickets.size()) + ")") + ": " + which;
  };
  if (!never.empty() || !archived.empty()) {
    std::string why;
    if (!never.empty()) why = refused("never issued", never);
    if (!archived.empty()) {
      why += (why.empty() ? "" : "; ") + refused("expired long ago and archived", archived);
    }
    say(why + "; nothing printed");
    return 1;
  }
  // Only what issue draws is printed: the ticket names its label's file,
  // and a scanner carries nothing else unchanged.
  for (const IssuedTicket& t : found) {
    if (t.ticket.find_first_not_of(kTicketAlphabet) != std::string::npos) {
      say("ticket " + shown(ticket_bytes(t.ticket)) +
          " is not of the digits and capitals a label carries; nothing printed");
      return 1;
    }
  }
  return print_tickets(files, cmd, found);
}

// This folder's outbox: claims and events its station has not yet
// delivered to the registry.
std::string outbox_text() {
  OutboxWaiting w;
  Status st = outbox_waiting(kAuditFile, &w);
  if (st.not_found()) return std::string("Outbox: none here (no ") + kAuditFile + ")\n";
  if (!st.ok()) return "Outbox: cannot be read: " + st.what + "\n";
  if (!w.used) {
    return std::string(
        "Outbox: none here (the station of this folder has not used the "
        "registry)\n");
  }
  return "Outbox (" + std::string(kAuditFile) + "): " + std::to_string(w.claims) + " claims and " +
         std::to_string(w.events) + " events waiting\n";
}

std::string padded(const std::string& s, std::size_t width) {
  return s.size() >= width ? s + " " : s + std::string(width - s.size(), ' ');
}

int status(const Command& cmd) {
  write_output(outbox_text());
  std::unique_ptr<PgConnection> conn;
  Status st = connect(cmd, &conn);
  RegistryState state;
  if (st.ok()) st = read_registry_state(*conn, kListedDoubleUses, kAnswerNs, &state);
  if (!st.ok()) return failed(cmd, st);
  const PgRows& stations = state.stations;
  const PgRows& uses = state.latest_double_uses;
  const PgRows& undispensed = state.not_dispensed;
  const PgRows& aside = state.set_aside;
  auto field = [](const std::optional<std::string>& v) { return shown(v.value_or("")); };
  auto ticket = [](const std::optional<std::string>& v) {
    return shown(ticket_bytes(v.value_or("")));
  };
  std::string out = "Stations: " + std::to_string(stations.rows.size()) + "\n";
  if (!stations.rows.empty()) {
    out += "  " + padded("STATION", 33) + padded("LAST CONTACT (UTC)", 21) + "CLAIMS\n";
  }
  for (const auto& r : stations.rows) {
    out += "  " + padded(field(r[0]), 33) + padded(r[1] ? *r[1] : "never", 21) +
           r[2].value_or("0") + "\n";
  }
  const std::string& count = state.double_uses;
  out += "Double uses: " + count + "\n";
  for (const auto& r : uses.rows) {
    out += "  " + ticket(r[0]) + ": " +
           double_use_words(field(r[1]), r[2].value_or(""), field(r[3]), r[4].value_or("")) +
           " (UTC)\n";
  }
  if (count != std::to_string(uses.rows.size())) out += "  (the latest shown)\n";
  out += "Claims never dispensed: " + std::to_string(undispensed.rows.size()) +
         (undispensed.rows.size() == kListedDoubleUses ? " or more" : "") + "\n";
  for (const auto& r : undispensed.rows) {
    out += "  " + ticket(r[1]) + ": claimed at " + field(r[0]) + " at " + r[2].value_or("") +
           " (UTC), " + r[3].value_or("0") + " balls, not in its ticket log\n";
  }
  out += "Set aside (refused by the registry): " + std::to_string(aside.rows.size()) +
         (aside.rows.size() == kListedDoubleUses ? " or more" : "") + "\n";
  for (const auto& r : aside.rows) {
    out += "  " + field(r[0]) + ", " + field(r[1]) + " " + field(r[2]) + ", " + r[4].value_or("") +
           " (UTC): " + field(r[3]) + "\n";
  }
  write_output(out);
  return 0;
}

// Each batch of prune has this long to answer.
constexpr std::int64_t kBatchNs = kAnswerNs;

int prune(const Command& cmd) {
  std::unique_ptr<PgConnection> conn;
  Status st = connect(cmd, &conn);
  if (st.ok()) st = check_schema_current(*conn, "prune", monotonic_ns() + kAnswerNs);
  if (st.ok() && cmd.events_days) {
    std::int64_t removed = 0;
    st = prune_events(*conn, *cmd.events_days, kBatchNs, &removed);
    // What went is told, also when a later batch failed.
    write_output("Events older than " + std::to_string(*cmd.events_days) +
                 " days removed: " + std::to_string(removed) + "\n");
  }
  if (st.ok() && cmd.expired_days) {
    Archived moved;
    st = archive_expired(*conn, *cmd.expired_days, kBatchNs, &moved);
    write_output("Issued tickets expired more than " + std::to_string(*cmd.expired_days) +
                 " days ago moved to the archive: " + std::to_string(moved.tickets) + " (" +
                 std::to_string(moved.claimed) + " of them claimed)\n");
  }
  if (!st.ok()) return failed(cmd, st);
  return 0;
}

}  // namespace
}  // namespace teevend

int main(int argc, char** argv) {
  using namespace teevend;
  if (!open_std_descriptors()) return 2;
  ignore_file_size_signal();
  Command cmd;
  if (std::optional<int> done = take_arguments(argc, argv, &cmd)) return *done;
  std::unique_ptr<Files> files = make_posix_files();
  if (std::optional<int> done = find_registry(*files, &cmd)) return *done;
  if (cmd.name == "init") return init(cmd);
  if (cmd.name == "issue") return issue(*files, cmd);
  if (cmd.name == "reprint") return reprint(*files, cmd);
  if (cmd.name == "add-station") return add_station(cmd);
  if (cmd.name == "prune") return prune(cmd);
  return status(cmd);
}
