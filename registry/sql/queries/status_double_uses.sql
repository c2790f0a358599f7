-- teevend-registry status: the latest $1 double uses that stand.
SELECT ticket, station, to_char(claimed_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS'),
  other_station, to_char(other_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS')
FROM teevend.double_uses WHERE NOT voided ORDER BY found_at DESC, ticket LIMIT $1
