-- The time zone $2's offset from UTC at the end of the ticket $1.
SELECT (valid_until AT TIME ZONE $2) - (valid_until AT TIME ZONE 'UTC')
FROM teevend.issued
WHERE ticket = $1
