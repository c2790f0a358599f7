-- The number of archived tickets.
SELECT count(*) FROM teevend.archive
