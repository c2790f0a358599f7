// The station's settings, from TEEVEND.CFG in the working directory: one
// `key = value` a line, `#` starts a comment, blank lines are ignored.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audit/audit.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/ports.h"
#include "sim/sim_port.h"

namespace teevend {

inline constexpr const char* kSettingsFile = "TEEVEND.CFG";

// The defaults of service.timeout and registry.timeout, in seconds (that of
// audit.days is the audit record's own, kDefaultAuditDays).
inline constexpr int kDefaultServiceTimeoutS = 60;
inline constexpr int kDefaultRegistryTimeoutS = 2;
// The most draws a ball card a day that registry.cards_offline may allow.
inline constexpr int kMaxOfflineCardDraws = 4;

struct Settings {
  std::optional<std::string> servcode;  // the service code's Argon2id hash; none: service mode off
  PortKind port = PortKind::ppdev;
  std::string port_device = kDefaultParport;        // port = ppdev: the device
  bool virtual_clock = false;                       // clock = virtual
  std::optional<std::string> trace;                 // trace file path
  std::size_t trace_line = 0;                       // the line of TEEVEND.CFG that sets trace
  int service_timeout_s = kDefaultServiceTimeoutS;  // how long "Scan TEST card :" waits for a card
  int audit_days = kDefaultAuditDays;               // audit events older than this many days go
  SimConfig sim;                                    // port = sim: sim.loaded, sim.balls, sim.reload
  // The shared ticket registry: a libpq connection string or URI; none:
  // the ticket log alone decides, as on a station of its own.
  std::optional<std::string> registry;
  std::size_t registry_line = 0;  // the line of TEEVEND.CFG that sets registry
  std::string station;            // this station's name in the registry (default: host name)
  // The key that proves the station's name to the registry (teevend-registry
  // add-station made it); none: its login alone does.
  std::optional<std::string> registry_key;
  std::size_t registry_key_line = 0;
  int registry_timeout_s = kDefaultRegistryTimeoutS;  // how long a scan waits (real time)
  bool registry_refuse_offline = false;   // registry.offline = refuse: no answer, nothing dispensed
  bool registry_issued_required = false;  // registry.issued = required: only issued tickets
  // registry.cards_offline: a ball card's draws a day while the registry
  // does not answer; 0 (refuse, the default): none.
  int registry_cards_offline = 0;
};

// Parses the text of a settings file. On error, `*error` names the line:
// "TEEVEND.CFG:3: unknown key 'colour'". `host` is the machine's name, the
// station's name in the registry unless `station` sets one.
bool parse_settings(std::string_view text, Settings* out, std::string* error,
                    const std::string& host = host_name());

// How a path is one of the station's own files by its name alone: only in
// the station folder (reached by any path), or in any folder.
enum class ByName { in_station_folder, anywhere };

// The station's own file (TEEVEND.TXT, TEEVEND.INI, TEEVEND.CFG, TEMP.TXT,
// TEEVEND.DB and its companions, the settings' lock) that `path` is: by its
// name, as `by_name` says, or as the same file (a symlink, a hard link).
// Null if none.
const char* station_file_at(Files& files, const std::string& path, ByName by_name);

// The first of the station's own files in the working directory (where
// their symlinks lead) that has more than one name, a hard link: `*links`
// its names. Null if none.
const char* station_file_with_two_names(Files& files, unsigned long* links);

// Reads TEEVEND.CFG through `files`; without the file every default holds.
// A trace that is one of the station's own files (TEEVEND.TXT, TEEVEND.INI,
// TEMP.TXT, TEEVEND.CFG, TEEVEND.DB...) under any path, a symlink or a hard link is a bad
// setting too, and so is a password in the registry's connection string
// while the group or others may read TEEVEND.CFG.
bool load_settings(Files& files, Settings* out, std::string* error);

// What `teevend-linetest --off` needs of TEEVEND.CFG to reach the port:
// port, clock and trace, each from the first good line of its key; every
// other line is left alone, so that a file the station refuses still leads
// to its port. Without a good port line (or any readable file), the default
// port. `*problems` gets, a line each, what was amiss: the file unreadable
// or a dangling symlink, the fault the station refuses the file for, a
// trace that is one of the station's own files (left out).
Settings load_port_settings(Files& files, std::vector<std::string>* problems);

// Where a tool's registry comes from, or why it has none.
enum class RegistryFound {
  found,         // `*conninfo` is the registry
  bad_given,     // `given` is no connection string libpq can read
  bad_settings,  // TEEVEND.CFG cannot be read or is bad
  none,          // TEEVEND.CFG sets no registry
};

// The registry of a tool: `given` (its --registry), or registry in
// TEEVEND.CFG. When there is none, `*error` says why (never quoting `given`,
// which may hold a password).
RegistryFound find_registry(Files& files, const std::optional<std::string>& given,
                            std::string* conninfo, std::string* error);

}  // namespace teevend
