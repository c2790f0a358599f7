-- A station's claim of nine balls, more than a ticket gives.
SELECT teevend.claim('ABCDEFGHI9', 'range-1', 1766000000000, 9, false, 0)
