-- The number of events of a ball card draw left open.
SELECT count(*) FROM events WHERE kind = 'ball_card_open'
