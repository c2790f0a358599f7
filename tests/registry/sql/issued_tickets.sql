-- The issued tickets, in order, separated by blanks.
SELECT string_agg(ticket, ' ' ORDER BY ticket) FROM teevend.issued
