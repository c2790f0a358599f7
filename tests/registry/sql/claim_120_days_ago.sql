-- The claim of OLDISSUED1 made 120 days ago.
INSERT INTO teevend.claims (ticket, station, claimed_at, balls)
VALUES ('OLDISSUED1', 'range-1', now() - interval '120 days', 1)
