-- a station proves its name with a key of its own (a long random
-- secret whose SHA-256 the registry keeps), so that stations sharing
-- one login (a pooler's one role towards the server) each keep a name
-- no other can use; a station's records are counted, and so bounded.

ALTER TABLE teevend.stations ADD COLUMN key_hash bytea CHECK (key_hash IS NULL OR octet_length(key_hash) = 32);
CREATE TABLE teevend.records (
  station text NOT NULL,
  record bigint NOT NULL,
  first_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (station, record)
);
INSERT INTO teevend.records (station, record) SELECT DISTINCT station, record FROM teevend.events;
CREATE INDEX set_aside_by_station ON teevend.set_aside (station);
