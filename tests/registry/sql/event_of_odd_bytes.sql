-- An event of the ticket of bytes outside ASCII.
INSERT INTO teevend.events (station, id, at, day, kind, token)
VALUES ('north', 1, 1766000000000, '2025-12-17', 'ticket_honoured', 'ÄBCDEFGH1')
