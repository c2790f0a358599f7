-- What is to be made good in a range with ball cards, days $1 to $2: also
-- the balls credited back to a card whose draw a row is.
SELECT e.station, e.at, e.kind, e.token, coalesce(e.asked, c.balls, a.claim_balls), e.released, e.outcome, CASE WHEN e.kind = 'double_use' THEN e.detail END, e.utc_offset, e.day
{{range_card_credited}}{{range_make_good_from}}
