-- A ticket issued straight into the table.
INSERT INTO teevend.issued (ticket, balls, valid_until) VALUES ('X', 1, now())
