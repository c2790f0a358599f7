-- The number of double uses of the ticket $1.
SELECT count(*) FROM teevend.double_uses WHERE ticket = $1
