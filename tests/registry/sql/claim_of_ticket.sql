-- The claim of the ticket $1: its station, balls and time (Unix ms), separated by blanks.
SELECT station || ' ' || balls || ' ' || (extract(epoch FROM claimed_at) * 1000)::bigint
FROM teevend.claims
WHERE ticket = $1
