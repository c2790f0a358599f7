-- The days TEEVEND.DB holds events of, in order, separated by blanks.
SELECT group_concat(day, ' ') FROM (SELECT DISTINCT day FROM events ORDER BY day)
