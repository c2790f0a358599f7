-- What is to be made good in the range, days $1 to $2 (see
-- range_make_good_from.sql).
SELECT e.station, e.at, e.kind, e.token, coalesce(e.asked, c.balls, a.claim_balls), e.released, e.outcome, CASE WHEN e.kind = 'double_use' THEN e.detail END, e.utc_offset, e.day
{{range_make_good_from}}
