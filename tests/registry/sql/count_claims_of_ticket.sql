-- The number of claims of the ticket $1.
SELECT count(*) FROM teevend.claims WHERE ticket = $1
