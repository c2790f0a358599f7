-- held's claim of VOIDED0001 at $1 (Unix ms), as a lost answer left it.
INSERT INTO teevend.claims (ticket, station, claimed_at, balls)
VALUES ('VOIDED0001', 'held', teevend.ms_time($1), 1)
