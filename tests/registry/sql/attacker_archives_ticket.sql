-- A ticket written straight into the archive by a station.
INSERT INTO teevend.archive (ticket, balls, issued_at, valid_until) VALUES ('X', 1, now(), now())
