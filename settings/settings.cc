/*
 * Turns the text of the settings file into a Settings value and refuses what does not fit, with a
 * message that names the line or the file. Each line goes through take_line, which finds its key
 * in the table kKeys and lets that row's parser write into the Settings; check_together then
 * judges the keys against one another. load_settings adds the checks that need the file system:
 * dangling symlinks, file modes, and a trace that would land on a station file. load_port_settings
 * is the lenient way in: it gathers problems and still returns port, clock and trace.
 * find_registry picks between a given connection string and the one in the settings.
 */
#include "settings/settings.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "audit/audit.h"
#include "platform/io_port.h"
#include "platform/pg.h"
#include "platform/ports.h"
#include "records/records.h"
#include "records/text.h"
#include "registry/registry.h"
#include "settings/servcode.h"

namespace teevend {
namespace {

// The line feed is not here because lines are cut at it beforehand. CR is, so a file with CRLF
// line ends reads the same as one with LF.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// The value split at white space.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    if (s.empty()) return out;
    // The loop above left a non-blank in front, so n ends up at least 1: no word is ever empty,
    // and the outer loop always moves on.
    std::size_t n = 0;
    while (n < s.size() && !is_blank(s[n])) ++n;
    out.push_back(s.substr(0, n));
    s.remove_prefix(n);
  }
}

// A whole number from 0 to `max`, decimal digits only.
bool parse_count(std::string_view s, long max, long* out) {
  if (s.empty()) return false;
  long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // The bound is tested after each digit, so v is at most max before the next multiplication and
    // a long run of digits cannot overflow. With max 3600, "36000" stops at its fifth digit.
    // Leading zeros pass: "007" gives 7.
    v = v * 10 + (c - '0');
    if (v > max) return false;
  }
  *out = v;
  return true;
}

// Tests the form alone; what the hash would cost to check is judged in check_together, which can
// give a fuller message.
bool parse_servcode(std::string_view v, Settings* s) {
  if (!is_servcode_hash(v)) return false;
  s->servcode = std::string(v);
  return true;
}

// The port the station drives. Each kind of port is one more case here.
bool parse_port(std::string_view v, Settings* s) {
  std::vector<std::string_view> w = words(v);
  // "sim" and "io" stand alone. With a second word, as in "sim /dev/parport0", this test fails and
  // the next one refuses it because the first word is not ppdev.
  if (w.size() == 1 && (w[0] == "sim" || w[0] == "io")) {
    s->port = w[0] == "sim" ? PortKind::sim : PortKind::io;
    s->port_device.clear();
    return true;
  }
  if (w.empty() || w.size() > 2 || w[0] != "ppdev") return false;
  std::string_view device = w.size() == 2 ? w[1] : std::string_view(kDefaultParport);
  // Only an absolute path passes. front() has a character to read, since words() yields no empty
  // word.
  if (device.front() != '/') return false;
  for (char c : device) {
    // The cast matters where char is signed: a byte of 0x80 or more would be negative there and be
    // refused as a control character.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  s->port = PortKind::ppdev;
  s->port_device = std::string(device);
  return true;
}

bool parse_clock(std::string_view v, Settings* s) {
  if (v == "real") {
    s->virtual_clock = false;
  } else if (v == "virtual") {
    s->virtual_clock = true;
  } else {
    return false;
  }
  return true;
}

// The value is taken whole, not split into words, so a path may hold blanks inside; the ones
// around it are already trimmed.
bool parse_trace(std::string_view v, Settings* s) {
  if (v.empty()) return false;
  for (char c : v) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  s->trace = std::string(v);
  return true;
}

// A whole number from 1 to `max`, into `*out`.
bool parse_from_one(std::string_view v, long max, int* out) {
  long n = 0;
  if (!parse_count(v, max, &n) || n < 1) return false;
  *out = static_cast<int>(n);
  return true;
}

bool parse_service_timeout(std::string_view v, Settings* s) {
  return parse_from_one(v, 3600, &s->service_timeout_s);
}

bool parse_audit_days(std::string_view v, Settings* s) {
  return parse_from_one(v, kMaxAuditDays, &s->audit_days);
}

// Filled into a local array first, so a bad third word leaves the earlier loaded values as they
// were. sim.balls and sim.reload work the same way.
bool parse_sim_loaded(std::string_view v, Settings* s) {
  std::vector<std::string_view> w = words(v);
  if (w.size() != 4) return false;
  std::array<int, 4> loaded{};
  for (std::size_t i = 0; i < 4; ++i) {
    if (w[i] != "0" && w[i] != "1") return false;
    loaded[i] = w[i] == "1" ? 1 : 0;
  }
  s->sim.loaded = loaded;
  return true;
}

constexpr long kMaxBalls = 1000000;
constexpr long kMaxReload = 3600;

bool parse_sim_balls(std::string_view v, Settings* s) {
  std::vector<std::string_view> w = words(v);
  if (w.size() != 4) return false;
  std::array<long, 4> balls{};
  for (std::size_t i = 0; i < 4; ++i) {
    if (!parse_count(w[i], kMaxBalls, &balls[i])) return false;
  }
  s->sim.balls = balls;
  return true;
}

bool parse_sim_reload(std::string_view v, Settings* s) {
  std::vector<std::string_view> w = words(v);
  if (w.size() != 1 && w.size() != 4) return false;
  std::array<long, 4> reload{};
  for (std::size_t i = 0; i < 4; ++i) {
    // One word serves all four hoppers: "2" reads w[0] four times and gives 2 2 2 2, while "2 2 3
    // 2" is read word by word.
    if (!parse_count(w[w.size() == 1 ? 0 : i], kMaxReload, &reload[i])) return false;
  }
  s->sim.reload_s = reload;
  return true;
}

// The parser stores the string but says nothing of a password in it; load_settings looks for that,
// since it depends on the file's mode.
bool parse_registry(std::string_view v, Settings* s) {
  std::string conninfo(v);
  if (conninfo.empty() || !conninfo_valid(conninfo)) return false;
  s->registry = std::move(conninfo);
  return true;
}

bool parse_station(std::string_view v, Settings* s) {
  if (!is_station_name(v)) return false;
  s->station = std::string(v);
  return true;
}

bool parse_registry_key(std::string_view v, Settings* s) {
  if (!is_station_key(v)) return false;
  s->registry_key = std::string(v);
  return true;
}

bool parse_registry_timeout(std::string_view v, Settings* s) {
  return parse_from_one(v, 60, &s->registry_timeout_s);
}

bool parse_registry_offline(std::string_view v, Settings* s) {
  if (v != "local" && v != "refuse") return false;
  s->registry_refuse_offline = v == "refuse";
  return true;
}

// Zero draws is what "refuse" is stored as. The digit 0 is itself refused, because parse_from_one
// starts at 1.
bool parse_registry_cards_offline(std::string_view v, Settings* s) {
  if (v == "refuse") {
    s->registry_cards_offline = 0;
    return true;
  }
  return parse_from_one(v, kMaxOfflineCardDraws, &s->registry_cards_offline);
}

bool parse_registry_issued(std::string_view v, Settings* s) {
  if (v != "no" && v != "required") return false;
  s->registry_issued_required = v == "required";
  return true;
}

// One row per key. The parser returns false for a bad value and writes no message; take_line
// builds that from the other fields.
struct Key {
  const char* name;
  bool (*parse)(std::string_view value, Settings* s);
  const char* expected;  // shown when the value is refused
  bool show_value;       // false where the value might be a secret
};

// A row's position is also its index in KeyLines::first. A new key needs a row here and its name
// in the "known:" list that take_line spells out by hand.
const Key kKeys[] = {
    {"servcode", parse_servcode, "the service code's hash, as teevend-servcode writes it", false},
    {"port", parse_port, "sim, ppdev, ppdev /dev/parportN or io", true},
    {"clock", parse_clock, "real or virtual", true},
    {"trace", parse_trace, "a file path", true},
    {"service.timeout", parse_service_timeout, "whole seconds from 1 to 3600", true},
    {"audit.days", parse_audit_days, "whole days from 1 to 36500", true},
    {"sim.loaded", parse_sim_loaded, "four of 0 or 1, e.g. 1 1 0 1", true},
    {"sim.balls", parse_sim_balls, "four counts from 0 to 1000000, e.g. 1000 1000 1000 1000", true},
    {"sim.reload", parse_sim_reload,
     "whole seconds from 0 to 3600: one for all hoppers or four, e.g. 2 or 2 2 3 2", true},
    // The connection string is never shown: it may hold a password.
    {"registry", parse_registry,
     "a libpq connection string or URI, e.g. host=range-server dbname=teevend user=station", false},
    {"station", parse_station, "1 to 32 letters, digits, '.', '_' or '-'", true},
    {"registry.timeout", parse_registry_timeout, "whole seconds from 1 to 60", true},
    {"registry.offline", parse_registry_offline, "local or refuse", true},
    {"registry.issued", parse_registry_issued, "no or required", true},
    {"registry.cards_offline", parse_registry_cards_offline,
     "refuse, or a ball card's draws a day while the registry does not answer, 1 to 4", true},
    // A secret: never shown.
    {"registry.key", parse_registry_key,
     "the 64 hex digits that teevend-registry add-station printed", false},
};

std::string where(std::size_t line) {
  return std::string(kSettingsFile) + ":" + std::to_string(line) + ": ";
}

// The station's own files in its folder, which no trace or report may
// write over.
const char* const kStationFiles[] = {
    kTicketLog,       kTestCards,       kSettingsFile,        kScratch,           kAuditFile,
    "TEEVEND.DB-wal", "TEEVEND.DB-shm", "TEEVEND.DB-journal", "TEEVEND.CFG.lock",
};

// Reads *s.trace, so the trace must be set when this is called.
std::string own_file_error(const Settings& s, const char* own) {
  return where(s.trace_line) + "bad value for trace: '" + *s.trace + "' (it is the station's " +
         own + "; the trace needs a file of its own)";
}

// The own file that `path` names in the working directory by its name alone
// ("TEEVEND.TXT", "./TEEVEND.TXT"), or null.
const char* own_file_named(std::string_view path) {
  // Strips each leading "./" and the slashes after it: ".//./TEEVEND.TXT" becomes "TEEVEND.TXT".
  // It looks at the text alone, so an absolute path or a link to the same file gives null;
  // station_file_at covers those.
  while (path.substr(0, 2) == "./") {
    path.remove_prefix(2);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  }
  for (const char* own : kStationFiles) {
    if (path == own) return own;
  }
  return nullptr;
}

// The lines that gave each key, 0 for one not given.
struct KeyLines {
  // Indexed like kKeys and sized from it. Line numbers start at 1, which leaves 0 free to mean not
  // given.
  std::size_t first[std::size(kKeys)] = {};
  std::size_t clock = 0;
  std::size_t port = 0;
  std::size_t servcode = 0;
};

// Takes line `number` of the settings file, `line` without its line feed,
// into `s`. False, with `*error` naming the line, when it is bad. `*key`
// (when given) gets the key of a good line (empty for a blank one).
bool take_line(std::string_view line, std::size_t number, Settings* s, KeyLines* lines,
               std::string* error, std::string_view* key_taken = nullptr) {
  // A '#' starts a comment. One straight after a value's character (no
  // blank before it) is taken for part of the value, a password most
  // likely, that the comment would cut short without a word: refused below.
  const std::size_t hash = line.find('#');
  const std::size_t first_eq = line.find('=');
  // In "registry = password=ab#cd" the '#' follows a 'b', so it is glued; in "port = sim # bench"
  // it follows a blank and is a plain comment. An '=' before the '#' implies hash is at least 1,
  // so hash - 1 stays inside the line. With no '=' before it, the '#' has no value to cut.
  const bool glued = hash != std::string_view::npos && first_eq < hash && !is_blank(line[hash - 1]);
  if (hash != std::string_view::npos) line = line.substr(0, hash);
  line = trim(line);
  // A blank or comment line is good but leaves *key_taken alone, so the caller must pass in an
  // empty view.
  if (line.empty()) return true;

  // Searched again because the cut and the trim have moved positions. Only the first '=' divides:
  // "registry = host=a dbname=b" keeps "host=a dbname=b" as its value.
  std::size_t eq = line.find('=');
  std::string_view key = trim(line.substr(0, eq));
  if (eq == std::string_view::npos || key.empty()) {
    // The line itself is not shown: it might hold a service code.
    *error = where(number) + "expected a line 'key = value'";
    return false;
  }
  std::string_view value = trim(line.substr(eq + 1));

  std::size_t k = 0;
  while (k < std::size(kKeys) && key != kKeys[k].name) ++k;
  if (k == std::size(kKeys)) {
    *error = where(number) + "unknown key '" + std::string(key) +
             "' (known: servcode, port, clock, trace, service.timeout, audit.days, sim.loaded, "
             "sim.balls, sim.reload, registry, station, registry.timeout, registry.offline, "
             "registry.issued, registry.key, registry.cards_offline)";
    return false;
  }
  if (lines->first[k] != 0) {
    *error = where(number) + "'" + std::string(key) + "' given twice (first on line " +
             std::to_string(lines->first[k]) + ")";
    return false;
  }
  // Noted before the value is parsed, so the key counts as given even when its value is then
  // refused.
  lines->first[k] = number;
  // Tested only once the key is known, so that the message can name the key without showing any of
  // a value that may be a password.
  if (glued) {
    *error = where(number) + "a '#' straight after the value of " + kKeys[k].name +
             " starts a comment and would cut the value short: a comment needs a blank "
             "before it, and a value cannot hold a '#'" +
             (key == "registry" ? " (a password goes in the password file)" : "");
    return false;
  }
  if (!kKeys[k].parse(value, s)) {
    *error = where(number) + "bad value for " + kKeys[k].name;
    // A value that may be secret is left out of the message; the expected form is told either way.
    if (kKeys[k].show_value) *error += ": '" + std::string(value) + "'";
    *error += std::string(" (") + kKeys[k].expected + ")";
    if (hash != std::string_view::npos && !value.empty())
      *error += "; the '#' started a comment, the value ends before it";
    return false;
  }
  if (key == "clock") lines->clock = number;
  if (key == "port") lines->port = number;
  if (key == "servcode") lines->servcode = number;
  if (key == "trace") s->trace_line = number;
  if (key == "registry") s->registry_line = number;
  // Points at the table's own name, not into the line, so it stays valid after the line's text is
  // gone.
  if (key_taken != nullptr) *key_taken = kKeys[k].name;
  if (key == "registry.key") s->registry_key_line = number;
  return true;
}

// The checks of the settings together, once every line is taken; the
// station's name from `host` when no line sets it.
bool check_together(Settings* s, const KeyLines& lines, const std::string& host,
                    std::string* error) {
  // Runs after the last line because these rules span several keys, which may come in any order in
  // the file.
  if (s->servcode && !servcode_cost_ok(*s->servcode)) {
    *error = where(lines.servcode) +
             "the service code's hash asks more of a check than teevend-servcode's (at most " +
             std::to_string(kMaxServcodeMemoryKib / 1024) + " MiB, " +
             std::to_string(kMaxServcodePasses) +
             " passes, one lane): set the code again with teevend-servcode";
    return false;
  }
  if (s->station.empty()) {
    // A host name that does not fit matters only with a registry. Without one, the station's name
    // stays empty and the settings are still accepted.
    if (is_station_name(host)) {
      s->station = host;
    } else if (s->registry) {
      // Bytes outside 0x21 to 0x7e keep the host name out of the message, so no control character
      // reaches the terminal through it.
      bool printable =
          std::all_of(host.begin(), host.end(), [](char c) { return c > 0x20 && c < 0x7f; });
      *error = std::string(kSettingsFile) + ": the host name" +
               (printable && !host.empty() ? " '" + host + "'" : "") +
               " is no station name (1 to 32 letters, digits, '.', '_' or '-'): set station, " +
               "this station's name in the registry";
      return false;
    }
  }
  if (s->trace) {
    // Compares names only, as there is no file access here. load_settings repeats the question
    // against the files themselves.
    if (const char* own = own_file_named(*s->trace)) {
      *error = own_file_error(*s, own);
      return false;
    }
  }
  if (s->port == PortKind::io && !kHaveIoPort) {
    *error = where(lines.port) + "port = io (direct port I/O) exists only on x86 PCs; use " +
             "port = ppdev";
    return false;
  }
  if (s->virtual_clock && s->port != PortKind::sim) {
    *error = where(lines.clock) + "clock = virtual needs port = sim (a real port runs on the " +
             "real clock)";
    return false;
  }
  return true;
}

}  // namespace

bool parse_settings(std::string_view text, Settings* out, std::string* error,
                    const std::string& host) {
  // Everything goes into a local value that is moved out at the end, so *out is untouched when any
  // line or check fails.
  Settings s;
  KeyLines lines;
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a line feed gives npos, and the rest of the text is taken; adding 1 to
    // npos would wrap to 0 and the loop would never end.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!take_line(line, number, &s, &lines, error)) return false;
  }
  if (!check_together(&s, lines, host, error)) return false;
  *out = std::move(s);
  return true;
}

const char* station_file_at(Files& files, const std::string& path, ByName by_name) {
  FileInfo here, folder, file, own;
  // In the station's folder a matching name counts; elsewhere it counts only for ByName::anywhere.
  // So a trace at /tmp/TEEVEND.TXT is allowed when the station runs in another folder.
  bool name_counts = by_name == ByName::anywhere ||
                     (files.info(".", &here).ok() && files.info(folder_of(path), &folder).ok() &&
                      here.same_file(folder));
  bool exists = files.info(path, &file).ok();
  for (const char* name : kStationFiles) {
    // The name test also catches a station file that does not exist yet. The identity test below
    // catches an existing one reached by another name, such as a hard link.
    if (name_counts && base_name(path) == name) return name;
    if (exists && files.info(name, &own).ok() && own.same_file(file)) return name;
  }
  return nullptr;
}

const char* station_file_with_two_names(Files& files, unsigned long* links) {
  for (const char* name : kStationFiles) {
    FileInfo fi;
    // Only regular files are judged: a directory commonly has more than one link. *links is
    // written only when a name is returned.
    if (files.info(name, &fi).ok() && fi.regular && fi.links > 1) {
      *links = fi.links;
      return name;
    }
  }
  return nullptr;
}

bool load_settings(Files& files, Settings* out, std::string* error) {
  std::string text;
  Status st = read_whole(files, kSettingsFile, &text);
  if (st.not_found()) {
    // A symlink whose file is missing (a disk not mounted yet) is no
    // settings file left out: every default would hold, the real port and
    // no service code or registry among them.
    std::string target;
    // resolve gives back a different path only when the name is a link, which tells a dangling
    // symlink from a file that is simply absent. The absent file goes on to the defaults below.
    if (files.resolve(kSettingsFile, &target).ok() && target != kSettingsFile) {
      *error = std::string(kSettingsFile) + ": a symlink to " + shown(target) +
               ", which does not exist; the station does not start without its settings";
      return false;
    }
    return parse_settings("", out, error);
  }
  if (!st.ok()) {
    *error = st.what;
    return false;
  }
  Settings s;
  if (!parse_settings(text, &s, error)) return false;
  FileInfo cfg;
  // 044 is the read bit of the group and of others: mode 0640 leaves 040 and is refused, 0600
  // leaves 0 and passes. Without a password in the string, the mode does not matter here.
  if (s.registry && conninfo_has_password(*s.registry) && files.info(kSettingsFile, &cfg).ok() &&
      (cfg.mode & 044) != 0) {
    char mode[8];
    // Masked with 07777 the mode prints as four octal digits, such as 0640, which fits the buffer
    // with its closing NUL.
    std::snprintf(mode, sizeof mode, "%04o", cfg.mode & 07777);
    *error = where(s.registry_line) +
             "the registry's connection string holds a password, and the group or others may "
             "read " +
             kSettingsFile + " (mode " + mode +
             "): put the password in the password file instead (~/.pgpass, or the file "
             "PGPASSFILE names, mode 0600) and take it out of " +
             kSettingsFile;
    return false;
  }
  if (s.registry_key && files.info(kSettingsFile, &cfg).ok() && (cfg.mode & 044) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", cfg.mode & 07777);
    *error = where(s.registry_key_line) +
             "registry.key is a secret, and the group or others may read " + kSettingsFile +
             " (mode " + mode + "): chmod 0600 " + kSettingsFile;
    return false;
  }
  if (s.trace) {
    // The name itself, and where its symlinks lead.
    std::string target;
    // When the path cannot be resolved, the name as written is checked in both rounds.
    if (!files.resolve(*s.trace, &target).ok()) target = *s.trace;
    for (const std::string& path : {*s.trace, target}) {
      if (const char* own = station_file_at(files, path, ByName::in_station_folder)) {
        *error = own_file_error(s, own);
        return false;
      }
    }
  }
  *out = std::move(s);
  return true;
}

// Returns something usable whatever the file holds: what cannot be read or accepted becomes an
// entry in *problems, and the field keeps its default.
Settings load_port_settings(Files& files, std::vector<std::string>* problems) {
  Settings out;
  std::string text;
  Status st = read_whole(files, kSettingsFile, &text);
  std::string target;
  if (st.not_found() && files.resolve(kSettingsFile, &target).ok() && target != kSettingsFile) {
    problems->push_back(std::string(kSettingsFile) + ": a symlink to " + shown(target) +
                        ", which does not exist");
    return out;
  }
  if (!st.ok()) {
    // An absent settings file is no problem to report; the defaults hold.
    if (!st.not_found()) problems->push_back(st.what);
    return out;
  }
  Settings whole;
  std::string error;
  // This pass serves only for its message; the values in whole are dropped. It ends at the first
  // bad line, so it adds at most one problem.
  if (!parse_settings(text, &whole, &error)) problems->push_back(error);
  // Each line on its own: a bad line elsewhere takes nothing from these.
  bool port = false, clock = false, trace = false;
  std::size_t number = 0;
  for (std::string_view rest = text; !rest.empty();) {
    ++number;
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    Settings one;
    KeyLines lines;
    std::string_view key;
    // A refused line leaves its flag unset, so a later good line with the same key still counts.
    if (!take_line(line, number, &one, &lines, &error, &key)) continue;
    if (key == "port" && !port) {
      port = true;
      out.port = one.port;
      out.port_device = one.port_device;
    } else if (key == "clock" && !clock) {
      clock = true;
      out.virtual_clock = one.virtual_clock;
    } else if (key == "trace" && !trace) {
      trace = true;
      out.trace = one.trace;
      out.trace_line = one.trace_line;
    }
  }
  // check_together does not run on these separately taken lines, so its two rules on port and
  // clock are applied here by changing the value instead of refusing it.
  if (out.port == PortKind::io && !kHaveIoPort) {
    out.port = PortKind::ppdev;
    out.port_device = kDefaultParport;
  }
  if (out.port != PortKind::sim) out.virtual_clock = false;
  if (out.trace) {
    // Never one of the station's own files, whatever the name.
    std::string resolved;
    if (!files.resolve(*out.trace, &resolved).ok()) resolved = *out.trace;
    for (const std::string& path : {*out.trace, resolved}) {
      const char* own = own_file_named(path);
      if (own == nullptr) own = station_file_at(files, path, ByName::in_station_folder);
      if (own != nullptr) {
        std::string told = own_file_error(out, own);
        // The pass over the whole text may have reported the same clash in the same words, since
        // both messages come from own_file_error; it is then not listed twice.
        if (std::find(problems->begin(), problems->end(), told) == problems->end()) {
          problems->push_back(told);
        }
        // Cleared only after the message was built from it. The loop has to end here, as another
        // round could call own_file_error with no trace set.
        out.trace.reset();
        break;
      }
    }
  }
  return out;
}

RegistryFound find_registry(Files& files, const std::optional<std::string>& given,
                            std::string* conninfo, std::string* error) {
  // A given string wins outright and the settings file is not read, so a bad settings file does
  // not stop a caller that names its registry.
  if (given) {
    // libpq's reason is not shown: it may quote the string, and a password in it.
    if (!conninfo_valid(*given)) {
      *error = "--registry is not a connection string or URI that libpq can read";
      return RegistryFound::bad_given;
    }
    *conninfo = *given;
    return RegistryFound::found;
  }
  Settings settings;
  // load_settings has already filled *error. Its checks apply here in full, so a fault in an
  // unrelated key also ends the search.
  if (!load_settings(files, &settings, error)) return RegistryFound::bad_settings;
  if (!settings.registry) {
    *error = std::string("no registry: set registry in ") + kSettingsFile +
             " or give --registry CONNINFO";
    return RegistryFound::none;
  }
  *conninfo = *settings.registry;
  return RegistryFound::found;
}

}  // namespace teevend
