-- The stations that hold a claim of the ticket $1, separated by blanks.
SELECT string_agg(station, ' ') FROM teevend.claims WHERE ticket = $1
