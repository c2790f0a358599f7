-- A ball card's draw (of kind ?1) waiting in TEEVEND.DB's outbox for its end.
INSERT INTO outbox(kind, ticket, balls, at) VALUES (?1, 'BBBBCCCCDDDDFFFF 5-1', 2, 0)
