-- The issued row of ticket $1 locked, as a void locks it.
SELECT ticket FROM teevend.issued WHERE ticket = $1 FOR UPDATE
