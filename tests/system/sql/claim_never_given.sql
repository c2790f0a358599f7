-- trimmed's claim of NEVERGIVN1, of its run 7, a month ahead.
INSERT INTO teevend.claims (ticket, station, claimed_at, balls, run)
VALUES ('NEVERGIVN1', 'trimmed', now() + interval '30 days', 1, 7)
