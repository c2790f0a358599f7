-- teevend-registry status: the latest $1 items set aside.
SELECT station, kind, item, reason, to_char(at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS')
FROM teevend.set_aside ORDER BY at DESC LIMIT $1
