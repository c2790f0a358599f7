-- A claim in the name of a station nobody added.
SELECT teevend.claim('ABCDEFGHI1', 'nobody', 1766000000000, 1, false, 0)
