-- The issued tickets among $1 (an array), with their balls and end in ms.
SELECT ticket, balls, (extract(epoch FROM valid_until) * 1000)::bigint
FROM teevend.issued WHERE ticket = ANY($1::text[])
