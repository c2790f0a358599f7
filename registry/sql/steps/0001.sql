CREATE TABLE teevend.claims (
  ticket text PRIMARY KEY CHECK (char_length(ticket) BETWEEN 1 AND 99),
  station text NOT NULL CHECK (station ~ '^[A-Za-z0-9._-]{1,32}$'),
  claimed_at timestamptz NOT NULL,          -- when the station took the ticket
  balls integer NOT NULL CHECK (balls BETWEEN 0 AND 9),
  recorded_at timestamptz NOT NULL DEFAULT now()  -- when the registry got the claim
);
CREATE INDEX claims_by_station ON teevend.claims (station, claimed_at);
CREATE TABLE teevend.issued (
  ticket text PRIMARY KEY CHECK (char_length(ticket) BETWEEN 1 AND 99),
  balls integer NOT NULL CHECK (balls BETWEEN 1 AND 4),
  issued_at timestamptz NOT NULL DEFAULT now(),
  valid_until timestamptz NOT NULL
);
CREATE TABLE teevend.stations (
  name text PRIMARY KEY CHECK (name ~ '^[A-Za-z0-9._-]{1,32}$'),
  login name NOT NULL DEFAULT session_user,  -- the login role that first used the name
  last_contact timestamptz NOT NULL,
  claims bigint NOT NULL DEFAULT 0  -- claims made, less those taken back
);
-- A claim delivered after an outage that found the ticket claimed by
-- another station: the ticket was honoured twice.
CREATE TABLE teevend.double_uses (
  ticket text NOT NULL,
  station text NOT NULL,            -- the station whose claim holds the ticket
  claimed_at timestamptz NOT NULL,
  other_station text NOT NULL,      -- the station whose claim came later
  other_at timestamptz NOT NULL,
  found_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (ticket, other_station, other_at)
);
-- Every station's audit events, as each station's own record holds them.
CREATE TABLE teevend.events (
  station text NOT NULL,
  id bigint NOT NULL,
  at bigint NOT NULL,
  day text NOT NULL,
  kind text NOT NULL,
  token text,
  asked integer,
  released integer,
  hopper1 integer,
  hopper2 integer,
  hopper3 integer,
  hopper4 integer,
  hopper integer,
  outcome text,
  detail text NOT NULL DEFAULT '',
  PRIMARY KEY (station, id)
);
CREATE INDEX events_by_day ON teevend.events (day);
