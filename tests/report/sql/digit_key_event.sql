-- The station $1's digit key event at $2 (Unix ms).
INSERT INTO teevend.events (station, id, at, day, kind, token, asked, released, hopper1, hopper2,
  hopper3, hopper4, outcome)
VALUES ($1, 1, $2, '2026-03-01', 'digit_key', '1', 1, 1, 1, 0, 0, 0, 'complete')
