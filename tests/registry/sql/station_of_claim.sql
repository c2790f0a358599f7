-- The station that claimed the ticket $1.
SELECT station FROM teevend.claims WHERE ticket = $1
