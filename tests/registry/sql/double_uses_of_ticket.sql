-- The double uses of the ticket $1 not voided, as "station other_station".
SELECT string_agg(station || ' ' || other_station, ', ')
FROM teevend.double_uses
WHERE ticket = $1 AND NOT voided
