-- A station's claim at a time out of range (the epoch).
SELECT teevend.claim('ABCDEFGHI1', 'range-1', 0, 1, false, 0)
