-- The voided ticket VD00000024, in the archive.
INSERT INTO teevend.archive (ticket, balls, issued_at, valid_until, voided_at)
VALUES ('VD00000024', 4, '2026-03-02 11:00Z', '2026-03-03Z', now())
