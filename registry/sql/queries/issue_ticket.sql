-- One ticket issued ($1 ticket, $2 balls, $3 valid until, in ms): none when
-- it is issued or claimed already, and then drawn again.
INSERT INTO teevend.issued (ticket, balls, valid_until)
SELECT $1, $2::integer, timestamptz 'epoch' + $3::bigint * interval '1 millisecond'
WHERE NOT EXISTS (SELECT 1 FROM teevend.claims c WHERE c.ticket = $1)
ON CONFLICT (ticket) DO NOTHING
RETURNING ticket, balls, (extract(epoch FROM valid_until) * 1000)::bigint
