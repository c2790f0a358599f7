-- What is to be made good in the range, after the columns of its rows
-- (range_make_good.sql): a claim never dispensed asks for the balls its
-- claim holds (in the archive, once its ticket moved there); a double use
-- that a later double_use_void of the same station took back (its ticket
-- and words the same) is left out.
FROM teevend.events e LEFT JOIN teevend.claims c ON e.kind = 'claim_not_dispensed' AND c.ticket = e.token AND c.station = e.station
-- A claim whose ticket moved to the archive holds its balls there.
LEFT JOIN teevend.archive a ON e.kind = 'claim_not_dispensed' AND c.ticket IS NULL AND a.ticket = e.token AND a.station = e.station
WHERE e.day BETWEEN $1 AND $2 AND (
{{make_good}}) AND NOT (e.kind = 'double_use' AND EXISTS (SELECT 1 FROM teevend.events v WHERE v.kind = 'double_use_void' AND v.token = e.token AND v.detail = e.detail AND v.station = e.station AND v.at >= e.at)) ORDER BY e.station COLLATE "C", e.at, e.id
