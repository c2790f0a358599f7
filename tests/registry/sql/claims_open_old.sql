-- Open claims of old tickets at $1, $1 + 1 and $1 + 2 (Unix ms), the last of the run in progress.
INSERT INTO teevend.claims (ticket, station, claimed_at, balls, run, state)
VALUES
  ('OPENLOST02', 'range-1', teevend.ms_time($1::bigint), 2, 7, 'open'),
  ('OPENGIVEN1', 'range-1', teevend.ms_time($1::bigint + 1), 1, 7, 'open'),
  ('OPENNOW001', 'range-1', teevend.ms_time($1::bigint + 2), 1, 8, 'open')
