-- A double use: ticket, station and time (ms), the other station and its time.
SELECT ticket || ' ' || station || ' ' || (extract(epoch FROM claimed_at) * 1000)::bigint || ' ' ||
  other_station || ' ' || (extract(epoch FROM other_at) * 1000)::bigint
FROM teevend.double_uses
