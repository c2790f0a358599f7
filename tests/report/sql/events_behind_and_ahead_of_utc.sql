-- Two events of a station five hours behind UTC at ?1 (Unix ms), then one hour ahead at ?2.
INSERT INTO events (at, day, kind, token, asked, released, outcome, utc_offset)
VALUES
  (?1, '2026-03-24', 'digit_key', '3', 3, 1, 'stopped', -18000),
  (?2, '2026-03-26', 'request_lost', 'RL00000001', NULL, NULL, NULL, 3600)
