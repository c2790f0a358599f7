-- A station's claim of a ticket too short to be one.
SELECT teevend.claim('SHORT1', 'range-1', 1766000000000, 1, false, 0)
