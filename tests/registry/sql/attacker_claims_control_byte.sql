-- A station's claim of a ticket that starts with an escape.
SELECT teevend.claim('\x1bBCDEFGHI1', 'range-1', 1766000000000, 1, false, 0)
