-- The first day TEEVEND.DB holds events of.
SELECT min(day) FROM events
