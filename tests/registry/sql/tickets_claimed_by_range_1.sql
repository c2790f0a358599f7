-- The tickets range-1 claimed, in order, separated by blanks.
SELECT string_agg(ticket, ' ' ORDER BY ticket) FROM teevend.claims WHERE station = 'range-1'
