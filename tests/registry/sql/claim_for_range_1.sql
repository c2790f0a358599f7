-- A claim of the ticket $1 for $2 balls, sent by range-1 itself.
SELECT teevend.claim($1, 'range-1', 1766000000000, $2, false, 0)
