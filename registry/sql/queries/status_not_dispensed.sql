-- teevend-registry status: the latest $1 claims never dispensed.
SELECT station, ticket, to_char(claimed_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS'), balls
FROM teevend.not_dispensed ORDER BY claimed_at DESC, station LIMIT $1
