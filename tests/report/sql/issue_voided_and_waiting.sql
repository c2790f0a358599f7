-- Tickets voided and waiting, issued on 2026-03-02.
INSERT INTO teevend.issued (ticket, balls, issued_at, valid_until, voided_at)
VALUES
  ('VD00000002', 2, '2026-03-02 10:00Z', '2999-01-01Z', now()),
  ('VD00000013', 3, '2026-03-02 10:01Z', '2999-01-01Z', now()),
  ('WT00000004', 4, '2026-03-02 10:02Z', '2999-01-01Z', NULL),
  ('EX00000001', 1, '2026-03-02 10:03Z', '2026-03-03Z', NULL),
  ('US00000001', 1, '2026-03-02 10:04Z', '2999-01-01Z', NULL)
