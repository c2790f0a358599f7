-- The start of the last day the ticket $1 is valid on in the time zone $2, to the millisecond.
SELECT to_char((valid_until AT TIME ZONE $2) - interval '1 day', 'YYYY-MM-DD HH24:MI:SS.MS')
FROM teevend.issued
WHERE ticket = $1
