// teevend-registry: looks after the shared ticket registry.
//   init [--role NAME] [--issued required|optional]
//                                                 makes or upgrades the schema, sets
//                                                 whether the range takes only issued
//                                                 tickets, and gives a station's role
//                                                 its GRANTs, all in one transaction
//   add-station NAME [--login ROLE | --pool ROLE [--port N]] [--role GROUP]
//                                                 adds a station: makes its login in the
//                                                 group (or takes an existing ROLE), and
//                                                 prints what the station needs
//   remove-station NAME                           retires a station
//   tickets [--csv]                               lists the issued tickets
//   void TICKET...                                voids issued tickets not used
//   new-key NAME                                  gives a station a new key, printed
//   issue --balls N [--count K] [--valid-days D]  issues K fresh tickets, one a line
//         [--sheet FILE.pdf [--stock NAME]]       and prints them on sheets of labels
//         [--labels DIR [--roll 58|80 |           and one PNG label a ticket
//                        --width-mm W [--dpi N]]]
//   reprint TICKET... --sheet ... | --labels ...  prints issued tickets again
//   calibrate --sheet FILE.pdf [--stock NAME]     prints a stock's grid
//   status                                        each station's last contact and claims,
//                                                 this folder's outbox, the double uses,
//                                                 the claims never dispensed and what
//                                                 the registry set aside
//   card issue --balance N --draw K [--count C] [--valid-days D]
//        [--sheet ... | --labels ...]             issues ball cards, one a line, and
//                                                 prints them as issue does
//   card top-up CARD --balls N                    adds to a card's balance
//   card show CARD                                a card and its ledger
//   card void CARD [--move-to NEW|new]            voids a card, its balance moved
//   card list [--csv]                             lists the ball cards
//   prune [--events-days N] [--issued-expired-days N] [--cards-days N]
//                                                 removes old events, moves tickets
//                                                 expired long ago to the archive,
//                                                 folds the ledgers of empty cards
//                                                 voided or expired long ago
// The registry is the one of TEEVEND.CFG in the working directory, or
// --registry CONNINFO. Bad use ends with status 2, a registry that fails
// with status 1.
#include <getopt.h>
#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <set>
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
#include "registry/cards.h"
#include "registry/issue.h"
#include "registry/registry.h"
#include "registry/upkeep.h"
#include "settings/settings.h"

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
  std::string balls_given;  // --balls as given: issue and card top-up bound it each
  std::optional<int> count;
  std::optional<int> valid_days;
  std::optional<bool> issued_required;
  std::optional<std::string> login;
  std::optional<std::string> pool;  // add-station: the pooler's one role towards the server
  std::optional<int> port;          // add-station: the port the station names
  bool csv = false;                 // tickets
  std::string station;              // add-station
  // prune: --events-days and --issued-expired-days
  std::optional<int> events_days;
  std::optional<int> expired_days;
  // Printing, for issue and reprint: sheets of labels, a label a ticket.
  std::optional<std::string> sheet, labels;
  std::optional<std::string> stock;
  std::optional<int> roll_mm, width_mm, dpi;
  std::vector<std::string> tickets;  // reprint
  // card: what to do with ball cards, the card, and card issue's and card
  // void's options.
  std::string card_op, card;
  std::optional<int> balance, draw;
  std::optional<std::string> move_to;  // a card, or "new"
  std::optional<int> cards_days;       // prune
};

// A printer of --width-mm alone prints at this resolution, of --dpi alone
// this wide: a 58 mm roll's.
constexpr int kDefaultWidthMm = 48;
constexpr int kDefaultDpi = 203;

// The options' values, which the command line checked, into `cmd`.
void take_options(const std::vector<GivenOption>& given, Command* cmd) {
  for (const GivenOption& g : given) {
    int n = 0;
    if (g.name == "registry") cmd->registry = g.value;
    if (g.name == "role") cmd->role = g.value;
    if (g.name == "login") cmd->login = g.value;
    if (g.name == "pool") cmd->pool = g.value;
    if (g.name == "port" && whole_number_in(g.value, 1, 65535, &n)) cmd->port = n;
    if (g.name == "csv") cmd->csv = true;
    if (g.name == "issued") cmd->issued_required = g.value == "required";
    if (g.name == "balls" && whole_number_in(g.value, 1, kMaxCardTopUp, &n)) {
      cmd->balls = n;
      cmd->balls_given = g.value;
    }
    if (g.name == "balance" && whole_number_in(g.value, 0, kMaxCardIssueBalance, &n)) {
      cmd->balance = n;
    }
    if (g.name == "draw" && whole_number_in(g.value, 1, 4, &n)) cmd->draw = n;
    if (g.name == "move-to") cmd->move_to = g.value;
    if (g.name == "cards-days" && whole_number_in(g.value, 1, kMaxPruneDays, &n)) {
      cmd->cards_days = n;
    }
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
    if (g.name == "stock") cmd->stock = g.value;
    if (g.name == "roll") cmd->roll_mm = g.value == "80" ? 80 : 58;
    if (g.name == "width-mm" && whole_number_in(g.value, kMinLabelWidthMm, kMaxLabelWidthMm, &n)) {
      cmd->width_mm = n;
    }
    if (g.name == "dpi" && whole_number_in(g.value, kMinLabelDpi, kMaxLabelDpi, &n)) cmd->dpi = n;
  }
}

// card's own command and its card, from `next` on; or the exit status.
std::optional<int> take_card_command(std::vector<std::string>::const_iterator next,
                                     std::vector<std::string>::const_iterator end, Command* cmd) {
  constexpr const char* kOps = "issue, top-up, show, void or list";
  if (next == end) return refuse(std::string("card needs what to do: ") + kOps);
  cmd->card_op = *next++;
  static const std::set<std::string> ops = {"issue", "top-up", "show", "void", "list"};
  if (!ops.contains(cmd->card_op)) {
    return refuse("unknown card command '" + shown(cmd->card_op) + "' (" + kOps + ")");
  }
  if (cmd->card_op == "top-up" || cmd->card_op == "show" || cmd->card_op == "void") {
    if (next == end) return refuse("card " + cmd->card_op + " needs the card");
    cmd->card = *next++;
    if (!is_ball_card(cmd->card)) {
      return refuse("bad card '" + shown(cmd->card) + "' (16 letters of " +
                    std::string(kBallCardLetters) + ")");
    }
  }
  if (next != end) return refuse("unexpected argument '" + shown(*next) + "'");
  return std::nullopt;
}

// The command and its arguments, and the options each command takes; or the
// exit status.
std::optional<int> take_command(const std::vector<std::string>& operands, Command* cmd) {
  auto next = operands.begin();
  constexpr const char* kCommands =
      "init, add-station, remove-station, new-key, issue, reprint, calibrate, status, tickets, "
      "void, card or prune";
  if (next == operands.end()) return refuse(std::string("a command is needed: ") + kCommands);
  cmd->name = *next++;
  static const std::set<std::string> known = {"init",           "issue",   "status", "add-station",
                                              "remove-station", "new-key", "prune",  "reprint",
                                              "calibrate",      "tickets", "void",   "card"};
  if (!known.contains(cmd->name)) {
    return refuse("unknown command '" + shown(cmd->name) + "' (" + kCommands + ")");
  }
  if (cmd->name == "new-key" || cmd->name == "remove-station") {
    if (next == operands.end()) return refuse(cmd->name + " needs the station's name");
    cmd->station = *next++;
    if (!is_station_name(cmd->station)) {
      return refuse("bad station name '" + shown(cmd->station) +
                    "' (1 to 32 letters, digits, '.', '_' or '-')");
    }
  }
  if (cmd->name == "add-station") {
    if (next == operands.end()) return refuse("add-station needs the station's name");
    cmd->station = *next++;
    if (!is_station_name(cmd->station)) {
      return refuse("bad station name '" + shown(cmd->station) +
                    "' (1 to 32 letters, digits, '.', '_' or '-')");
    }
    if (cmd->login && cmd->pool) return refuse("--login and --pool: one of them, not both");
  }
  if (cmd->name == "card") {
    if (std::optional<int> done = take_card_command(next, operands.end(), cmd)) return done;
    next = operands.end();
  }
  if (cmd->name == "reprint" || cmd->name == "void") {
    // Each ticket once, in the order given.
    for (; next != operands.end(); ++next) {
      if (std::find(cmd->tickets.begin(), cmd->tickets.end(), *next) == cmd->tickets.end()) {
        cmd->tickets.push_back(*next);
      }
    }
    if (cmd->tickets.empty() && cmd->name == "void") return refuse("void needs the tickets");
    if (cmd->tickets.empty()) return refuse("reprint needs the tickets to print again");
    if (cmd->name == "reprint" && !cmd->sheet && !cmd->labels)
      return refuse("reprint needs --sheet FILE.pdf or --labels DIR");
  }
  if (next != operands.end()) return refuse("unexpected argument '" + shown(*next) + "'");
  if (cmd->role && cmd->name != "init" && cmd->name != "add-station") {
    return refuse("--role is for init and add-station only");
  }
  if ((cmd->pool || cmd->port) && cmd->name != "add-station") {
    return refuse("--pool and --port are for add-station only");
  }
  if (cmd->port && !cmd->pool) return refuse("--port is for --pool only");
  if (cmd->role && (cmd->login || cmd->pool)) {
    return refuse(
        "--role names the group of the login add-station makes, not of --login or --pool");
  }
  const bool card_issue = cmd->name == "card" && cmd->card_op == "issue";
  const bool card_new = cmd->name == "card" && cmd->card_op == "void" && cmd->move_to == "new";
  if (cmd->csv && cmd->name == "card" && cmd->card_op != "list") {
    return refuse("--csv is for tickets and card list only");
  }
  if (cmd->csv && cmd->name != "tickets" && cmd->name != "card") {
    return refuse("--csv is for tickets only");
  }
  if (cmd->name == "card") {
    if ((cmd->balance || cmd->draw) && !card_issue) {
      return refuse("--balance and --draw are for card issue only");
    }
    if ((cmd->count || cmd->valid_days) && !card_issue) {
      return refuse("--count and --valid-days are for issue and card issue only");
    }
    if (cmd->balls && cmd->card_op != "top-up") return refuse("--balls is for card top-up only");
    if (cmd->move_to && cmd->card_op != "void") return refuse("--move-to is for card void only");
    if (card_issue && (!cmd->balance || !cmd->draw)) {
      return refuse("card issue needs --balance N (0 to " + std::to_string(kMaxCardIssueBalance) +
                    ") and --draw K (1 to 4)");
    }
    if (cmd->card_op == "top-up" && !cmd->balls) {
      return refuse("card top-up needs --balls N (1 to " + std::to_string(kMaxCardTopUp) + ")");
    }
    if ((cmd->sheet || cmd->labels) && !card_issue && !card_new) {
      return refuse("--sheet and --labels are for card issue and card void --move-to new only");
    }
  } else if (cmd->balance || cmd->draw || cmd->move_to) {
    return refuse("--balance, --draw and --move-to are for card only");
  }
  if (cmd->name == "issue" && cmd->balls && *cmd->balls > 4) {
    return refuse("bad value for --balls: '" + shown(cmd->balls_given) + "' (1 to 4)");
  }
  if (cmd->issued_required && cmd->name != "init") return refuse("--issued is for init only");
  if (cmd->login && cmd->name != "add-station") return refuse("--login is for add-station only");
  if ((cmd->balls || cmd->count || cmd->valid_days) && cmd->name != "issue" &&
      cmd->name != "card") {
    return refuse("--balls, --count and --valid-days are for issue only");
  }
  if (cmd->name == "issue" && !cmd->balls) return refuse("issue needs --balls N (1 to 4)");
  if ((cmd->events_days || cmd->expired_days) && cmd->name != "prune") {
    return refuse("--events-days and --issued-expired-days are for prune only");
  }
  if (cmd->cards_days && cmd->name != "prune") return refuse("--cards-days is for prune only");
  if (cmd->name == "prune" && !cmd->events_days && !cmd->expired_days && !cmd->cards_days) {
    return refuse("prune needs --events-days N, --issued-expired-days N or --cards-days N");
  }
  if (cmd->name == "calibrate") {
    if (cmd->labels) return refuse("--labels is for issue and reprint only");
    if (!cmd->sheet) return refuse("calibrate needs --sheet FILE.pdf");
  }
  if ((cmd->sheet || cmd->labels) && cmd->name != "issue" && cmd->name != "reprint" &&
      cmd->name != "calibrate" && cmd->name != "card") {
    return refuse("--sheet and --labels are for issue and reprint only");
  }
  if (cmd->stock && !cmd->sheet) return refuse("--stock is for --sheet only");
  if (cmd->stock && !find_stock(*cmd->stock)) {
    std::string names;
    for (const Stock& s : stocks()) names += (names.empty() ? "" : ", ") + std::string(s.name);
    return refuse("bad value for --stock: '" + shown(*cmd->stock) + "' (" + names + ")");
  }
  if ((cmd->roll_mm || cmd->width_mm || cmd->dpi) && !cmd->labels) {
    return refuse("--roll, --width-mm and --dpi are for --labels only");
  }
  if (cmd->roll_mm && (cmd->width_mm || cmd->dpi)) {
    return refuse("--roll is instead of --width-mm and --dpi");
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
  std::string hint;
  // Connected, then refused a table or a function: a login of too few rights.
  if (st.refused() && !st.what.starts_with("registry: connect: ")) {
    hint =
        "; teevend-registry works on the registry's own tables: run it as their owner (the "
        "role that ran init), not as a station's login";
  }
  say(st.what + " (registry " + mask_conninfo(*cmd.registry) + ")" + hint);
  return 1;
}

int init(const Command& cmd) {
  std::unique_ptr<PgConnection> conn;
  Status st = connect(cmd, &conn);
  SchemaChange change;
  // The schema, the range's setting and the station role's GRANTs in one
  // transaction: all of it, or nothing.
  const InitAsked asked{cmd.role.value_or(kDefaultStationRole), cmd.issued_required};
  if (st.ok()) st = init_registry(*conn, monotonic_ns() + kAnswerNs, &change, asked);
  if (!st.ok()) {
    say(st.what + "; nothing changed (registry " + mask_conninfo(*cmd.registry) + ")");
    return 1;
  }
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
  say("the role " + asked.station_role + " has what a station needs");
  return 0;
}

// The station's key, on standard output once, as the line of TEEVEND.CFG
// that gives it; it is kept nowhere else (the registry has its hash).
// Returns the exit status: 1 when standard output did not take it whole.
int show_key(const Command& cmd, const std::string& key) {
  if (Status st = write_output("registry.key = " + key + "\n"); !st.ok()) {
    say(st.what + "; the key of " + cmd.station +
        " was not written whole: teevend-registry new-key " + cmd.station + " makes a new one");
    return 1;
  }
  say("the line above is the key of " + cmd.station +
      ": put it in that station's TEEVEND.CFG (mode 0600); it is shown only now");
  return 0;
}

std::string padded(const std::string& s, std::size_t width);

// A ticket's code as one CSV field: quoted when it holds a comma or a
// quote (each quote doubled); with a ' in front when a spreadsheet would
// take it for a formula.
std::string csv_ticket(const std::string& code) {
  std::string t = code;
  if (!t.empty() && std::string("=+-@").find(t[0]) != std::string::npos) t = "'" + t;
  if (t.find_first_of(",\"") == std::string::npos && t == code) return t;
  std::string out = "\"";
  for (char c : t) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// `value` as a value of a libpq connection string: as it is, or in quotes.
std::string conninfo_value(const std::string& value) {
  if (!value.empty() && value.find_first_of(" '\\\t\n") == std::string::npos) return value;
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// A field of a password file line: ':' and '\' escaped.
std::string pgpass_field(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == ':' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// `text` in single quotes for a POSIX shell.
std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::vector<std::string> split_commas(const std::string& s) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t comma = s.find(',', from);
    out.push_back(s.substr(from, comma - from));
    if (comma == std::string::npos) return out;
    from = comma + 1;
  }
}

// What a station added with a login of its own needs, on standard output
// (the only place its password and key are ever shown): the lines of its
// TEEVEND.CFG, its password file's lines, the command that writes that file,
// and behind a pooler the pooler's line for its login.
std::string station_needs(const Command& cmd, const std::string& login, const std::string& key,
                          const NewLogin& made) {
  ConninfoOptions given;
  (void)conninfo_options(*cmd.registry, &given);
  std::string conninfo, host, port, dbname;
  // The owner's own string, less what is the owner's: the same server,
  // database and TLS settings, the station's login.
  static const std::set<std::string> owners = {
      "user", "password", "passfile", "application_name", "sslpassword", "sslcert", "sslkey"};
  for (const auto& [k, v] : given) {
    if (owners.contains(k) || (k == "port" && cmd.port)) continue;
    if (k == "host") host = v;
    if (k == "port") port = v;
    if (k == "dbname") dbname = v;
    conninfo += (conninfo.empty() ? "" : " ") + k + "=" + conninfo_value(v);
  }
  if (cmd.port) {
    port = std::to_string(*cmd.port);
    conninfo += (conninfo.empty() ? "" : " ") + std::string("port=") + port;
  }
  conninfo += (conninfo.empty() ? "" : " ") + std::string("user=") + conninfo_value(login);
  std::string out = "# TEEVEND.CFG of " + cmd.station + " (a file others may not read):\n";
  out += "registry = " + conninfo + "\nstation = " + cmd.station + "\nregistry.key = " + key + "\n";
  // A line a server of the list, each with its port (one port serves all).
  const std::vector<std::string> hosts = split_commas(host.empty() ? "localhost" : host);
  const std::vector<std::string> ports = split_commas(port.empty() ? "5432" : port);
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    const std::string& p = ports.size() == hosts.size() ? ports[i] : ports[0];
    lines.push_back(pgpass_field(hosts[i].empty() ? "localhost" : hosts[i]) + ":" +
                    pgpass_field(p.empty() ? "5432" : p) + ":" +
                    pgpass_field(dbname.empty() ? "*" : dbname) + ":" + pgpass_field(login) + ":" +
                    pgpass_field(made.password));
  }
  out += "# its password file, /var/lib/teevend/.pgpass (owner teevend, mode 0600):\n";
  for (const std::string& l : lines) out += l + "\n";
  out += "# which this writes, as root at " + cmd.station + ":\nprintf '%s\\n'";
  for (const std::string& l : lines) out += " " + shell_quoted(l);
  out += " | install -o teevend -g teevend -m 0600 /dev/stdin /var/lib/teevend/.pgpass\n";
  if (cmd.pool) {
    out += "# the pooler's auth file (auth_file, owner postgres, mode 0600), one line more:\n";
    out += "\"" + login + "\" \"" + made.secret + "\"\n";
  }
  return out;
}

int add_station(const Command& cmd) {
  std::unique_ptr<PgConnection> conn;
  std::string key;
  Status st = connect(cmd, &conn);
  if (cmd.login) {
    // An existing login: as before, the key alone.
    if (st.ok()) {
      st = teevend::add_station(*conn, cmd.station, *cmd.login, monotonic_ns() + kAnswerNs, nullptr,
                                &key);
    }
    if (!st.ok()) return failed(cmd, st);
    say("station " + cmd.station + " added for the login " + *cmd.login);
    return show_key(cmd, key);
  }
  NewLogin made;
  made.group = cmd.role.value_or(kDefaultStationRole);
  if (cmd.pool) {
    // Its login is the pooler's: the server sees the pool role alone.
    if (st.ok()) st = new_pooler_login(*conn, cmd.station, &made);
    if (st.ok()) {
      st = teevend::add_station(*conn, cmd.station, *cmd.pool, monotonic_ns() + kAnswerNs, nullptr,
                                &key);
    }
  } else if (st.ok()) {
    st = add_station_with_login(*conn, cmd.station, cmd.station, monotonic_ns() + kAnswerNs, &made,
                                &key);
  }
  if (!st.ok()) return failed(cmd, st);
  if (Status out = write_output(station_needs(cmd, cmd.station, key, made)); !out.ok()) {
    say(out.what + "; what " + cmd.station + " needs was not written whole: teevend-registry " +
        "new-key " + cmd.station + " makes a new key, ALTER ROLE a new password");
    return 1;
  }
  if (cmd.pool) {
    say("station " + cmd.station + " added for the pool role " + *cmd.pool +
        ", with a login of its own to the pooler; its key and password are shown only now");
  } else {
    say("station " + cmd.station + " added, with its login " + cmd.station + " in the group " +
        made.group + " (statement_timeout " + made.statement_timeout +
        ", client_connection_check_interval 500ms); its key and password are shown only now");
  }
  return 0;
}

int remove_station(const Command& cmd) {
  std::unique_ptr<PgConnection> conn;
  Status st = connect(cmd, &conn);
  if (st.ok()) st = teevend::remove_station(*conn, cmd.station, monotonic_ns() + kAnswerNs);
  if (!st.ok()) return failed(cmd, st);
  say("station " + cmd.station +
      " retired: it claims nothing more; its claims and events stay in every report");
  return 0;
}

int tickets(const Command& cmd) {
  std::unique_ptr<PgConnection> conn;
  Status st = connect(cmd, &conn);
  std::vector<TicketListed> list;
  if (st.ok()) st = list_tickets(*conn, monotonic_ns() + kAnswerNs, &list);
  if (!st.ok()) return failed(cmd, st);
  // Times in this machine's local time, the till's, as the labels give them.
  auto at = [](std::int64_t ms) { return local_time(ms).substr(0, 16); };
  std::string out;
  if (cmd.csv) {
    out = "ticket,balls,issued_at,valid_until,state,station,used_at,voided_at\r\n";
    for (const TicketListed& t : list) {
      out += csv_ticket(t.ticket) + "," + std::to_string(t.balls) + "," + at(t.issued_ms) + "," +
             at(t.valid_until_ms - 1) + "," + t.state + "," + t.station + "," +
             (t.state == "used" ? at(t.used_ms) : "") + "," + (t.voided_ms ? at(t.voided_ms) : "") +
             "\r\n";
    }
  } else {
    out = "Issued tickets: " + std::to_string(list.size()) + "\n";
    if (!list.empty()) {
      out += "  " + padded("TICKET", 12) + padded("BALLS", 6) + padded("ISSUED", 17) +
             padded("VALID UNTIL", 17) + "STATE\n";
    }
    for (const TicketListed& t : list) {
      std::string state = t.state;
      if (t.state == "used") state += " at " + t.station + ", " + at(t.used_ms);
      if (t.state == "voided") state += " " + at(t.voided_ms);
      out += "  " + padded(shown(ticket_bytes(t.ticket)), 12) + padded(std::to_string(t.balls), 6) +
             padded(at(t.issued_ms), 17) + padded(at(t.valid_until_ms - 1), 17) + state + "\n";
    }
  }
  if (Status written = write_output(out); !written.ok()) {
    say(written.what + "; the list was not written whole");
    return 1;
  }
  return 0;
}

int void_tickets(const Command& cmd) {
  std::unique_ptr<PgConnection> conn;
  Status st = connect(cmd, &conn);
  std::vector<std::string> codes;
  for (const std::string& t : cmd.tickets) codes.push_back(ticket_code(t));
  VoidRefused refused;
  if (st.ok()) st = teevend::void_tickets(*conn, codes, monotonic_ns() + kAnswerNs, &refused);
  auto named = [](const char* why, const std::vector<std::string>& tickets) {
    std::string which;
    for (const std::string& t : tickets) which += (which.empty() ? "" : ", ") + shown(t);
    return std::string(why) +
           (tickets.size() == 1 ? "" : " (" + std::to_string(tickets.size()) + ")") + ": " + which;
  };
  if (st.code == EPERM) {
    std::string why;
    if (!refused.used.empty()) why = named("used", refused.used);
    if (!refused.unknown.empty()) {
      why += (why.empty() ? "" : "; ") + named("never issued, or archived", refused.unknown);
    }
    say(why + "; nothing voided");
    return 1;
  }
  if (!st.ok()) return failed(cmd, st);
  const std::size_t fresh = cmd.tickets.size() - refused.already.size();
  std::string line = std::to_string(fresh) + (fresh == 1 ? " ticket" : " tickets") +
                     " voided: refused at every station from now on";
  if (!refused.already.empty()) line += "; " + named("voided before", refused.already);
  say(line);
  return 0;
}

int new_key(const Command& cmd) {
  std::unique_ptr<PgConnection> conn;
  std::string key;
  Status st = connect(cmd, &conn);
  if (st.ok()) st = teevend::new_key(*conn, cmd.station, monotonic_ns() + kAnswerNs, &key);
  if (!st.ok()) return failed(cmd, st);
  say("station " + cmd.station + " has a new key; the one it had proves nothing any more");
  return show_key(cmd, key);
}

std::string label_file(const std::string& dir, const std::string& ticket) {
  return dir + (dir.back() == '/' ? "" : "/") + ticket + ".png";
}

// A file that prints tickets, and how to draw it.
struct Printout {
  std::string name;
  std::function<Status(std::string*)> draw;
};

// The printer of --roll, or of --width-mm and --dpi: a 58 mm roll's unless
// told.
Printer label_printer(const Command& cmd) {
  if (cmd.roll_mm) return *cmd.roll_mm == 80 ? kRoll80 : kRoll58;
  if (!cmd.width_mm && !cmd.dpi) return kRoll58;
  const int dpi = cmd.dpi.value_or(kDefaultDpi);
  return {static_cast<int>(std::lround(cmd.width_mm.value_or(kDefaultWidthMm) * dpi / 25.4)), dpi};
}

const Stock& sheet_stock(const Command& cmd) {
  const Stock* stock = cmd.stock ? find_stock(*cmd.stock) : nullptr;
  return stock != nullptr ? *stock : stocks()[0];
}

// The files that print `labels` as `cmd` asks, in the order they are
// written; `labels` outlives them.
std::vector<Printout> printouts(const Command& cmd, const std::vector<Label>& labels) {
  std::vector<Printout> out;
  if (cmd.labels) {
    const Printer printer = label_printer(cmd);
    for (const Label& l : labels) {
      out.push_back({label_file(*cmd.labels, l.ticket),
                     [&l, printer](std::string* png) { return label_png(l, printer, png); }});
    }
  }
  if (cmd.sheet) {
    // One file for the run, a page a sheet: what the office printer
    // prints in one job.
    const Stock& stock = sheet_stock(cmd);
    out.push_back({*cmd.sheet,
                   [&labels, &stock](std::string* pdf) { return sheets_pdf(labels, stock, pdf); }});
  }
  return out;
}

// The station's own file that `name` is, or that its symlinks lead to
// (`target`), by its name in any folder or as the same file; null if none.
const char* station_file_behind(Files& files, const std::string& name, const std::string& target) {
  const char* own = station_file_at(files, name, ByName::anywhere);
  return own != nullptr ? own : station_file_at(files, target, ByName::anywhere);
}

// Checks, before anything is issued (or asked of the registry), that
// `labels` can be printed as `cmd` asks: each file's name (none of the
// station's own files, nor through another user's link in a sticky folder,
// missing or a regular file, in a folder that may be written, short enough
// for its scratch name) and the drawing of the first and the last file
// (a barcode that does not fit the label's width at its dpi). `nothing`
// ends each refusal: what was not done. Returns the exit status of a refusal.
std::optional<int> check_printable(Files& files, const Command& cmd,
                                   const std::vector<Label>& labels, const char* nothing) {
  const std::vector<Printout> out = printouts(cmd, labels);
  if (out.empty()) return std::nullopt;
  std::set<std::string> checked;
  for (const Printout& p : out) {
    if (!checked.insert(p.name).second) continue;
    std::string target;
    Status st = check_target(files, p.name, std::strlen(".tmp"), &target);
    if (const char* own = st.code == EPERM ? nullptr : station_file_behind(files, p.name, target)) {
      say("will not print over " + std::string(own) + ", the station's own file (" + shown(p.name) +
          "); " + nothing);
      return 2;
    }
    if (!st.ok()) {
      say(shown(st.what) + "; " + nothing);
      return st.code == EPERM || st.code == EINVAL || st.code == EISDIR ? 2 : 1;
    }
  }
  for (const Printout* p : {&out.front(), &out.back()}) {
    std::string bytes;
    Status st = p->draw(&bytes);
    if (!st.ok()) {
      say(shown(st.what) + "; " + nothing);
      return 2;
    }
  }
  return std::nullopt;
}

// Labels as the tickets they stand for will need: `count` of them, each
// with the widest barcode a ticket of `balls` has (nine capitals and the
// digit, as fresh_ticket draws them: a pair of digits only narrows a Code
// 128 symbol), valid `days` from now.
std::vector<Label> trial_labels(int count, int balls, int days) {
  const char widest = *std::find_if(kTicketAlphabet.begin(), kTicketAlphabet.end(),
                                    [](char c) { return c < '0' || c > '9'; });
  const std::string ticket = std::string(9, widest) + static_cast<char>('0' + balls);
  const std::int64_t until = local_day_end_ms(calendar_ms(), days) - 1;
  return std::vector<Label>(static_cast<std::size_t>(count),
                            Label{ticket, balls, local_time(until).substr(0, 16), ""});
}

std::string tickets_issued(std::size_t n) {
  return n == 1 ? "the ticket is issued" : "the " + std::to_string(n) + " tickets are issued";
}

// Writes the labels and the sheets of `tickets` as asked, each file whole
// or not at all, in the tickets' order. On a failure it says which files are
// whole and that the tickets are issued. Returns the exit status.
int print_labels(Files& files, const Command& cmd, const std::vector<Label>& labels,
                 const std::string& issued, const std::string& again);

int print_tickets(Files& files, const Command& cmd, const std::vector<IssuedTicket>& tickets) {
  std::vector<Label> labels;
  for (const IssuedTicket& t : tickets) {
    // The last minute it is taken in: 23:59 of its last day for a ticket
    // valid to the end of that day.
    labels.push_back({t.ticket, t.balls, local_time(t.valid_until_ms - 1).substr(0, 16), ""});
  }
  return print_labels(files, cmd, labels, tickets_issued(tickets.size()),
                      "teevend-registry reprint prints them again");
}

// Writes the files that print `labels` as `cmd` asks, each whole or not at
// all; on a failure says which are whole, that `issued` ("the ticket is
// issued") and `again`, what prints them again. Returns the exit status.
int print_labels(Files& files, const Command& cmd, const std::vector<Label>& labels,
                 const std::string& issued, const std::string& again) {
  const std::vector<Printout> out = printouts(cmd, labels);
  Progress progress(std::string(kProgram.name) + ": files printed", out.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::string bytes;
    Status st = out[i].draw(&bytes);
    if (st.ok()) st = replace_file(files, out[i].name, out[i].name + ".tmp", bytes);
    progress.step(i + 1);
    if (st.ok()) continue;
    progress.done();
    std::string whole = "no file was written whole";
    if (i == 1) whole = "the first file, " + out[0].name + ", is whole";
    if (i > 1) {
      whole = "the first " + std::to_string(i) + " of the " + std::to_string(out.size()) +
              " files (" + out[0].name + " to " + out[i - 1].name + ") are whole";
    }
    say(under_heading("print", st.what) + "; " + whole + "; " + issued + ": " + again);
    return 1;
  }
  return 0;
}

int issue(Files& files, const Command& cmd) {
  if (sodium_init() < 0) {
    say("the random generator could not be started");
    return 1;
  }
  const int count = cmd.count.value_or(1);
  const int days = cmd.valid_days.value_or(kDefaultValidDays);
  const std::vector<Label> trial = trial_labels(count, *cmd.balls, days);
  if (cmd.labels || cmd.sheet) {
    if (std::optional<int> done = check_printable(files, cmd, trial, "nothing issued or printed")) {
      return *done;
    }
  }
  std::unique_ptr<PgConnection> conn;
  Status st = connect(cmd, &conn);
  std::vector<IssuedTicket> tickets;
  if (st.ok()) {
    // Valid to the end of its last day, in the till's local time, which is
    // the range's: what its label says.
    const std::int64_t until = local_day_end_ms(calendar_ms(), days);
    Progress progress(std::string(kProgram.name) + ": tickets issued",
                      static_cast<std::size_t>(count));
    st = issue_tickets(*conn, *cmd.balls, count, until, kAnswerNs, &tickets,
                       [&progress](std::size_t n) { progress.step(n); });
  }
  if (!st.ok()) return failed(cmd, st);
  // Committed: the tickets first, then what prints them, also when the
  // list could not be written.
  std::string out;
  for (const IssuedTicket& t : tickets) out += t.ticket + "\n";
  std::size_t written = 0;
  const Status listed = write_output(out, &written);
  const int printed = print_tickets(files, cmd, tickets);
  if (listed.ok()) return printed;
  // What standard output lost: the tickets after the last line it took.
  const std::size_t whole = static_cast<std::size_t>(
      std::count(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(written), '\n'));
  std::string lost = listed.what + "; " + tickets_issued(tickets.size()) + ", " +
                     std::to_string(whole) + " of them listed there";
  if (printed == 0 && (cmd.labels || cmd.sheet)) {
    say(lost + "; all of them are printed: teevend-registry reprint prints them again");
  } else {
    std::size_t from = 0;
    for (std::size_t n = 0; n < whole; ++n) from = out.find('\n', from) + 1;
    say(lost + "; the others, which teevend-registry reprint prints, are:");
    write_diagnostic(out.substr(from), Priority::error);
  }
  return 1;
}

int reprint(Files& files, const Command& cmd) {
  // The files' folders and the barcode's width, before the registry is asked.
  if (std::optional<int> done =
          check_printable(files, cmd, trial_labels(static_cast<int>(cmd.tickets.size()), 1, 1),
                          "nothing printed")) {
    return *done;
  }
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
    if (t.ticket.find_first_not_of(kEarlierTicketAlphabet) != std::string::npos) {
      say("ticket " + shown(ticket_bytes(t.ticket)) +
          " is not of the digits and capitals a label carries; nothing printed");
      return 1;
    }
  }
  // Their own names, which may be there already.
  std::vector<Label> labels;
  for (const IssuedTicket& t : found) labels.push_back({t.ticket, t.balls, "", ""});
  if (std::optional<int> done = check_printable(files, cmd, labels, "nothing printed")) {
    return *done;
  }
  return print_tickets(files, cmd, found);
}

// A ball card's label: the card, its balance and draw, and its validity
// when it has an end.
Label card_label(const BallCard& c) {
  return {c.card, c.draw,
          c.valid_until_ms ? local_time(*c.valid_until_ms - 1).substr(0, 16) : std::string(),
          std::to_string(c.balance) + (c.balance == 1 ? " ball, " : " balls, ") +
              std::to_string(c.draw) + " a draw"};
}

std::string cards_issued(std::size_t n) {
  return n == 1 ? "the card is issued" : "the " + std::to_string(n) + " cards are issued";
}

// Times at the till, in this machine's local time, as the labels give them.
std::string till_minute(std::int64_t ms) {
  return local_time(ms).substr(0, 16);
}

int card_issue(Files& files, const Command& cmd) {
  if (sodium_init() < 0) {
    say("the random generator could not be started");
    return 1;
  }
  const int count = cmd.count.value_or(1);
  std::optional<std::int64_t> until;
  if (cmd.valid_days) until = local_day_end_ms(calendar_ms(), *cmd.valid_days);
  // The widest label the cards will have, checked before any is issued.
  BallCard trial{std::string(kBallCardLength, kBallCardLetters[0]),
                 *cmd.draw,
                 *cmd.balance,
                 0,
                 until,
                 std::nullopt,
                 "",
                 "valid"};
  if (cmd.labels || cmd.sheet) {
    const std::vector<Label> labels(static_cast<std::size_t>(count), card_label(trial));
    if (std::optional<int> done =
            check_printable(files, cmd, labels, "nothing issued or printed")) {
      return *done;
    }
  }
  std::unique_ptr<PgConnection> conn;
  Status st = connect(cmd, &conn);
  std::vector<BallCard> cards;
  if (st.ok()) {
    Progress progress(std::string(kProgram.name) + ": cards issued",
                      static_cast<std::size_t>(count));
    st = issue_ball_cards(*conn, *cmd.balance, *cmd.draw, count, until, kAnswerNs, &cards,
                          [&progress](std::size_t n) { progress.step(n); });
  }
  if (!st.ok()) return failed(cmd, st);
  std::string out;
  std::vector<Label> labels;
  for (const BallCard& c : cards) {
    out += c.card + "\n";
    labels.push_back(card_label(c));
  }
  const Status listed = write_output(out);
  const int printed = print_labels(files, cmd, labels, cards_issued(cards.size()),
                                   "teevend-registry card list lists them");
  if (!listed.ok()) {
    say(listed.what + "; " + cards_issued(cards.size()) +
        ", and teevend-registry card list lists them");
    return 1;
  }
  return printed;
}

// A refusal of the registry's (kBallCardRefused): said, status 2, nothing
// changed; any other failure as failed() says it.
int card_failed(const Command& cmd, const Status& st) {
  if (st.code != kBallCardRefused) return failed(cmd, st);
  say(st.what + "; nothing changed");
  return 2;
}

int card_top_up(const Command& cmd) {
  std::unique_ptr<PgConnection> conn;
  Status st = connect(cmd, &conn);
  std::int64_t balance = 0;
  if (st.ok()) st = top_up_ball_card(*conn, cmd.card, *cmd.balls, kAnswerNs, &balance);
  if (!st.ok()) return card_failed(cmd, st);
  say("card " + cmd.card + " topped up by " + std::to_string(*cmd.balls) + ": it holds " +
      std::to_string(balance) + " balls");
  return 0;
}

std::string card_state(const BallCard& c) {
  if (c.state == "voided") {
    std::string s = "voided " + till_minute(c.voided_ms.value_or(0));
    if (!c.moved_to.empty()) s += ", moved to " + c.moved_to;
    return s;
  }
  if (c.state == "expired") return "expired";
  return "valid";
}

std::string card_validity(const BallCard& c) {
  return c.valid_until_ms ? till_minute(*c.valid_until_ms - 1) : "until voided";
}

int card_show(const Command& cmd) {
  std::unique_ptr<PgConnection> conn;
  Status st = connect(cmd, &conn);
  BallCard c;
  std::vector<BallCardRow> rows;
  if (st.ok()) st = show_ball_card(*conn, cmd.card, kAnswerNs, &c, &rows);
  if (!st.ok()) return card_failed(cmd, st);
  std::string out = "Card " + c.card + ": " + std::to_string(c.balance) + " balls, " +
                    std::to_string(c.draw) + " a draw, " + card_state(c) + "\n";
  out += "  issued " + till_minute(c.issued_ms) + ", valid " + (c.valid_until_ms ? "until " : "") +
         card_validity(c) + "\n";
  out += "Ledger: " + std::to_string(rows.size()) + (rows.size() == 1 ? " row" : " rows") +
         (rows.empty() ? " (prune folded them into the range's totals)" : "") + "\n";
  if (!rows.empty()) {
    out += "  " + padded("TIME", 20) + padded("KIND", 14) + padded("BALLS", 8) +
           padded("STATION", 33) + "REF\n";
  }
  for (const BallCardRow& r : rows) {
    std::string line = "  " + padded(local_time(r.at_ms).substr(0, 19), 20) + padded(r.kind, 14) +
                       padded(std::to_string(r.balls), 8) + padded(shown(r.station), 33) +
                       shown(r.ref);
    out += line.substr(0, line.find_last_not_of(' ') + 1) + "\n";
  }
  if (Status written = write_output(out); !written.ok()) {
    say(written.what + "; the card was not written whole");
    return 1;
  }
  return 0;
}

int card_void(Files& files, const Command& cmd) {
  if (sodium_init() < 0) {
    say("the random generator could not be started");
    return 1;
  }
  const bool make_new = cmd.move_to == "new";
  if (make_new && (cmd.labels || cmd.sheet)) {
    BallCard trial{std::string(kBallCardLength, kBallCardLetters[0]),
                   4,
                   kMaxBallCardBalance,
                   0,
                   calendar_ms(),
                   std::nullopt,
                   "",
                   "valid"};
    if (std::optional<int> done =
            check_printable(files, cmd, {card_label(trial)}, "nothing voided or printed")) {
      return *done;
    }
  }
  std::unique_ptr<PgConnection> conn;
  Status st = connect(cmd, &conn);
  BallCardVoided done;
  if (st.ok()) {
    st = void_ball_card(*conn, cmd.card, make_new ? "" : cmd.move_to.value_or(""), make_new,
                        kAnswerNs, &done);
  }
  if (!st.ok()) return card_failed(cmd, st);
  const std::string balls = std::to_string(done.balls) + (done.balls == 1 ? " ball" : " balls");
  if (done.made) {
    if (Status listed = write_output(done.made->card + "\n"); !listed.ok()) {
      say(listed.what + "; the new card is " + done.made->card);
    }
  }
  const std::string to = done.made ? done.made->card : cmd.move_to.value_or("");
  if (to.empty()) {
    say("card " + cmd.card + " voided: refused at every station from now on; its " + balls +
        " went with it");
  } else {
    say("card " + cmd.card + " voided: refused at every station from now on; its " + balls +
        " moved to " + to + (done.made ? ", made for it," : "") + " which holds " +
        std::to_string(done.to_balance));
  }
  if (done.made && (cmd.labels || cmd.sheet)) {
    return print_labels(files, cmd, {card_label(*done.made)}, "the new card is made",
                        "teevend-registry card show " + done.made->card + " shows it");
  }
  return 0;
}

int card_list(const Command& cmd) {
  std::unique_ptr<PgConnection> conn;
  Status st = connect(cmd, &conn);
  std::vector<BallCard> cards;
  if (st.ok()) st = list_ball_cards(*conn, kAnswerNs, &cards);
  if (!st.ok()) return failed(cmd, st);
  std::string out;
  if (cmd.csv) {
    out = "card,draw,balance,issued_at,valid_until,state,voided_at,moved_to\r\n";
    for (const BallCard& c : cards) {
      out += c.card + "," + std::to_string(c.draw) + "," + std::to_string(c.balance) + "," +
             till_minute(c.issued_ms) + "," +
             (c.valid_until_ms ? till_minute(*c.valid_until_ms - 1) : "") + "," + c.state + "," +
             (c.voided_ms ? till_minute(*c.voided_ms) : "") + "," + c.moved_to + "\r\n";
    }
  } else {
    std::int64_t held = 0;
    for (const BallCard& c : cards) held += c.balance;
    out = "Ball cards: " + std::to_string(cards.size()) + ", holding " + std::to_string(held) +
          " balls\n";
    if (!cards.empty()) {
      out += "  " + padded("CARD", 17) + padded("DRAW", 5) + padded("BALANCE", 8) +
             padded("ISSUED", 17) + padded("VALID UNTIL", 17) + "STATE\n";
    }
    for (const BallCard& c : cards) {
      out += "  " + padded(c.card, 17) + padded(std::to_string(c.draw), 5) +
             padded(std::to_string(c.balance), 8) + padded(till_minute(c.issued_ms), 17) +
             padded(card_validity(c), 17) + card_state(c) + "\n";
    }
  }
  if (Status written = write_output(out); !written.ok()) {
    say(written.what + "; the list was not written whole");
    return 1;
  }
  return 0;
}

int card(Files& files, const Command& cmd) {
  if (cmd.card_op == "issue") return card_issue(files, cmd);
  if (cmd.card_op == "top-up") return card_top_up(cmd);
  if (cmd.card_op == "show") return card_show(cmd);
  if (cmd.card_op == "void") return card_void(files, cmd);
  return card_list(cmd);
}

// A page of the stock's grid, to print on plain paper and hold against a
// sheet of the stock; the registry is not used.
int calibrate(Files& files, const Command& cmd) {
  std::string pdf;
  Status st = calibration_pdf(sheet_stock(cmd), &pdf);
  if (st.ok()) st = replace_file(files, *cmd.sheet, *cmd.sheet + ".tmp", pdf);
  if (!st.ok()) {
    say(under_heading("calibrate", st.what));
    return 1;
  }
  return 0;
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
  const std::string draws =
      w.draws == 0 ? " and "
                   : ", " + std::to_string(w.draws) +
                         (w.draws == 1 ? " ball card draw" : " ball card draws") + " and ";
  return "Outbox (" + std::string(kAuditFile) + "): " + std::to_string(w.claims) + " claims" +
         draws + std::to_string(w.events) + " events waiting\n";
}

std::string padded(const std::string& s, std::size_t width) {
  return s.size() >= width ? s + " " : s + std::string(width - s.size(), ' ');
}

// The status not written whole to standard output: said, and the exit status.
int status_lost(const Status& st) {
  say(st.what + "; the status was not written whole");
  return 1;
}

// Why a claim the registry answers may not be on a standby too, or why
// every claim waits; empty when a synchronous standby streams (or when the
// server is a standby itself, or the login may not see its standbys).
std::string standby_warning(const RegistryState& state) {
  if (state.in_recovery) return "";
  const std::string lacks = "warning: the registry's primary has no synchronous standby";
  const std::string& commit = state.synchronous_commit;
  if (commit == "off" || commit == "local") {
    return lacks + " (synchronous_commit is " + shown(commit) +
           "): a claim is answered before any standby has it, and a failover may lose it";
  }
  if (state.standby_names.empty()) {
    return lacks +
           " (synchronous_standby_names is empty): a claim answered now is on this server "
           "alone, and a failover may lose it";
  }
  const std::string named = " (synchronous_standby_names is '" + shown(state.standby_names) + "', ";
  if (state.standbys == 0) {
    return lacks + " streaming" + named +
           "no standby connected): every claim waits for one, and the stations work offline";
  }
  if (state.synchronous == 0) {
    return lacks + " streaming" + named + std::to_string(state.standbys) +
           " connected, none of them synchronous): every claim waits for one, and the stations "
           "work offline";
  }
  return "";
}

// The ball cards' part of the status: what they hold and the checks of
// their ledger.
std::string cards_status(const RegistryState& state) {
  auto field = [](const std::optional<std::string>& v) { return shown(v.value_or("")); };
  auto more = [](const PgRows& rows) {
    return rows.rows.size() == kListedDoubleUses ? std::string(" or more") : std::string();
  };
  std::string out =
      "Ball cards: " + state.card_count + ", holding " + state.card_balls + " balls\n";
  out += "Ball cards whose balance is not the sum of their ledger: " +
         std::to_string(state.card_sums.rows.size()) + more(state.card_sums) + "\n";
  for (const auto& r : state.card_sums.rows) {
    out += "  " + field(r[0]) + ": balance " + field(r[1]) + ", its ledger's rows " + field(r[2]) +
           "\n";
  }
  out += "Ball cards below zero (offline draws): " +
         std::to_string(state.cards_below_zero.rows.size()) + more(state.cards_below_zero) + "\n";
  for (const auto& r : state.cards_below_zero.rows) {
    out += "  " + field(r[0]) + ": " + field(r[1]) + (r[1] == "-1" ? " ball" : " balls");
    if (r[2]) out += ", drawn offline last at " + field(r[2]) + " at " + field(r[3]) + " (UTC)";
    out += "\n";
  }
  out += "Open draws of a station's earlier run: " + std::to_string(state.open_draws.rows.size()) +
         more(state.open_draws) + "\n";
  for (const auto& r : state.open_draws.rows) {
    out += "  " + field(r[1]) + ": " + field(r[3]) + " balls drawn at " + field(r[0]) + " at " +
           field(r[4]) + " (UTC), draw " + field(r[2]) + ", never ended: given or not, unknown\n";
  }
  return out;
}

int status(const Command& cmd) {
  if (Status out = write_output(outbox_text()); !out.ok()) return status_lost(out);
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
    // Both times in UTC, in one format: the earlier is honoured first.
    std::string holder = field(r[1]), held = r[2].value_or(""), other = field(r[3]),
                other_at = r[4].value_or("");
    if (other_at < held) {
      std::swap(holder, other);
      std::swap(held, other_at);
    }
    out += "  " + ticket(r[0]) + ": " +
           double_use_words(ticket_bytes(r[0].value_or("")), holder, held + " (UTC)", other,
                            other_at + " (UTC)") +
           "\n";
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
  if (state.cards) out += cards_status(state);
  if (Status written = write_output(out); !written.ok()) return status_lost(written);
  if (std::string warning = standby_warning(state); !warning.empty()) say(warning);
  return 0;
}

// Each batch of prune has this long to answer.
constexpr std::int64_t kBatchNs = kAnswerNs;

int prune(const Command& cmd) {
  std::unique_ptr<PgConnection> conn;
  Status st = connect(cmd, &conn);
  // What went is told, also when a later batch failed; on standard error
  // when standard output fails.
  bool lost = false;
  auto tell = [&lost](const std::string& line) {
    if (Status out = write_output(line + "\n"); !out.ok()) {
      say(out.what + "; not written there: " + line);
      lost = true;
    }
  };
  if (st.ok()) st = check_schema_current(*conn, "prune", monotonic_ns() + kAnswerNs);
  if (st.ok() && cmd.events_days) {
    std::int64_t removed = 0;
    st = prune_events(*conn, *cmd.events_days, kBatchNs, &removed);
    tell("Events older than " + std::to_string(*cmd.events_days) +
         " days removed: " + std::to_string(removed));
  }
  if (st.ok() && cmd.expired_days) {
    Archived moved;
    st = archive_expired(*conn, *cmd.expired_days, kBatchNs, &moved);
    tell("Issued tickets expired more than " + std::to_string(*cmd.expired_days) +
         " days ago moved to the archive: " + std::to_string(moved.tickets) + " (" +
         std::to_string(moved.claimed) + " of them claimed)");
  }
  if (st.ok() && cmd.cards_days) {
    FoldedCards folded;
    st = fold_card_ledgers(*conn, *cmd.cards_days, kBatchNs, &folded);
    tell("Ledgers of empty ball cards voided or expired more than " +
         std::to_string(*cmd.cards_days) + " days ago folded: " + std::to_string(folded.cards) +
         " cards (" + std::to_string(folded.rows) + " rows)");
  }
  if (!st.ok()) return failed(cmd, st);
  return lost ? 1 : 0;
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
  if (cmd.name == "calibrate") return calibrate(*files, cmd);
  if (std::optional<int> done = find_registry(*files, &cmd)) return *done;
  if (cmd.name == "init") return init(cmd);
  if (cmd.name == "issue") return issue(*files, cmd);
  if (cmd.name == "reprint") return reprint(*files, cmd);
  if (cmd.name == "add-station") return add_station(cmd);
  if (cmd.name == "new-key") return new_key(cmd);
  if (cmd.name == "remove-station") return remove_station(cmd);
  if (cmd.name == "tickets") return tickets(cmd);
  if (cmd.name == "void") return void_tickets(cmd);
  if (cmd.name == "prune") return prune(cmd);
  if (cmd.name == "card") return card(*files, cmd);
  return status(cmd);
}
