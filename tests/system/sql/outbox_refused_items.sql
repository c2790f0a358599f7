-- What an older station may have left in TEEVEND.DB: a claim of no ticket a station can scan
-- beside a good one, and an event with more balls than a request releases.
INSERT INTO outbox (kind, ticket, balls, at) VALUES
  ('claim', 'SHORTONE', 1, 1766000000000),
  ('claim', 'QUEUEDOK01', 1, 1766000000001);
INSERT INTO events (at, day, kind, token, asked, released, hopper1, hopper2, hopper3, hopper4,
  outcome) VALUES
  (1766000000000, '2025-12-17', 'ticket_honoured', 'FORGED0004', 4, 7, 7, 0, 0, 0, 'complete'),
  (1766000000001, '2025-12-17', 'digit_key', '2', 2, 2, 0, 2, 0, 0, 'complete')
