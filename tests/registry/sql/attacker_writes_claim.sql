-- A claim written straight into the table.
INSERT INTO teevend.claims (ticket, station, claimed_at, balls) VALUES ('X', 'x', now(), 1)
