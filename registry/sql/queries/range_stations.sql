-- The stations of the report: those added and used, and those with events
-- on its days ($1 to $2).
SELECT s FROM (
  SELECT name FROM teevend.stations WHERE last_contact IS NOT NULL  -- added and used
  UNION
  SELECT station FROM teevend.events WHERE day BETWEEN $1 AND $2
) AS u(s)
ORDER BY s COLLATE "C"
