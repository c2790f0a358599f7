-- What is to be made good in a station's record, after its seventh column
-- (report_make_good.sql): a double use's words, and the events, less a
-- double use that a later double_use_void took back (its ticket and words
-- the same).
CASE WHEN kind = 'double_use' THEN detail END FROM events e WHERE day BETWEEN ?1 AND ?2 AND (
{{make_good}}) AND NOT (e.kind = 'double_use' AND EXISTS (SELECT 1 FROM events v WHERE v.kind = 'double_use_void' AND v.token = e.token AND v.detail = e.detail AND v.id > e.id)) ORDER BY at, id
