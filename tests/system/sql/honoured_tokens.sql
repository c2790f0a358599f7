-- The tickets honoured, in order, separated by blanks.
SELECT string_agg(token, ' ' ORDER BY token) FROM teevend.events WHERE kind = 'ticket_honoured'
