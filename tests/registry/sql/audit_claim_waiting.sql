-- A claim waiting in TEEVEND.DB's outbox.
INSERT INTO outbox(ticket, balls, at) VALUES ('T', 1, 0)
