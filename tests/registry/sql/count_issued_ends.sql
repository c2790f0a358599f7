-- The number of the issued tickets' different ends.
SELECT count(DISTINCT valid_until) FROM teevend.issued
