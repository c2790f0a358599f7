-- The ticket $1 if it is claimed.
SELECT ticket FROM teevend.claims WHERE ticket = $1
