-- Which of the tickets $1 are in the archive.
SELECT ticket FROM teevend.archive WHERE ticket = ANY($1::text[])
