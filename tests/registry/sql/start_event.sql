-- range-1's start event, at $1 (Unix ms) on the day $2.
INSERT INTO teevend.events (station, record, id, at, day, kind)
VALUES ('range-1', 1, 1, $1, $2, 'start')
