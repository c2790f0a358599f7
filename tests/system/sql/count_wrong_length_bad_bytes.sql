-- Whether a's wrong-length scan of bad bytes reached the registry (1) or not (0).
SELECT count(*)
FROM teevend.events
WHERE station = 'a' AND kind = 'wrong_length' AND token = 'BAD\xff\xfeBYTES99'
