-- A station's claim of 4 balls for a ticket of 3.
SELECT teevend.claim('ABCDEFGHI3', 'range-1', 1766000000000, 4, false, 0)
