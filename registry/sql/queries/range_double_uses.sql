-- The double uses whose second use is near the range; those of its days (by
-- the date of the station that used it second) are kept. A void one (a
-- claim taken back undid it) is none.
SELECT ticket, station, (extract(epoch FROM claimed_at) * 1000)::bigint,
  other_station, (extract(epoch FROM other_at) * 1000)::bigint
FROM teevend.double_uses
WHERE other_at >= $1::date - 2 AND other_at < $2::date + 3 AND NOT voided
ORDER BY other_at, ticket COLLATE "C", other_station COLLATE "C"
