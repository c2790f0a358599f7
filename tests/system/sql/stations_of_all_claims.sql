-- The stations of every claim, in order, separated by blanks.
SELECT string_agg(station, ' ' ORDER BY station) FROM teevend.claims
