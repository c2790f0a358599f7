-- The last day TEEVEND.DB holds events of.
SELECT max(day) FROM events
