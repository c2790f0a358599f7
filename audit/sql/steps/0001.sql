-- A new record, version 1. The one table: a scan that asks for balls (a
-- ticket honoured, a test card, a digit key) is a request: its row carries
-- the balls released, from each hopper, and how it ended. The application
-- id ("TVDB", kAuditApplicationId) tells TEEVEND's record from another
-- program's database.
CREATE TABLE IF NOT EXISTS events (
  id INTEGER PRIMARY KEY,  -- in the order the events happened
  at INTEGER NOT NULL,     -- Unix time in milliseconds
  day TEXT NOT NULL,       -- the station's local date, YYYY-MM-DD
  kind TEXT NOT NULL,      -- see AuditKind
  token TEXT,              -- the token scanned; never a service code
  asked INTEGER,           -- the balls a scan asked for
  released INTEGER,        -- requests: the balls released
  hopper1 INTEGER,         -- requests: of which from hopper 1 (release pulses given)
  hopper2 INTEGER,
  hopper3 INTEGER,
  hopper4 INTEGER,
  hopper INTEGER,          -- hopper_timeout: the hopper
  outcome TEXT,            -- requests: complete, stopped, all_out, none
  detail TEXT              -- start: the settings; stop: its cause
);
CREATE INDEX IF NOT EXISTS events_by_day ON events(day);
-- What the shared registry must still be told, in order.
CREATE TABLE IF NOT EXISTS outbox (
  id INTEGER PRIMARY KEY,
  -- claim: a ticket honoured by the log alone; withdraw: a claim whose
  -- answer did not come, for a ticket then refused, to be taken back.
  kind TEXT NOT NULL DEFAULT 'claim',
  ticket TEXT NOT NULL,
  balls INTEGER NOT NULL,
  at INTEGER NOT NULL      -- Unix time in milliseconds of the scan
);
-- shipped_events: the last event id the registry holds; last_event: the
-- last event id given (never given again, whatever was removed); record:
-- this database's random id, which keeps its events apart in the registry
-- from those of a database it replaced; servcode_wrong,
-- servcode_locked_until: the service code's wrong codes in a row and the
-- Unix time in milliseconds its lock-out ends.
CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value INTEGER NOT NULL
);
PRAGMA application_id=1414939714;
PRAGMA user_version=1;
