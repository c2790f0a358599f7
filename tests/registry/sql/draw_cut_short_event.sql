-- range-1's event of a card's draw cut short, one ball of 2 given, at $1 (Unix ms) on the day $2.
INSERT INTO teevend.events (station, record, id, at, day, kind, token, asked, released, outcome)
VALUES ('range-1', 1, 1, $1, $2, 'ticket_honoured', 'BBBBBBBBBBBBBBBB', 2, 1, 'stopped')
