-- The archive's tickets as "ticket:state".
SELECT string_agg(ticket || ':' || state, ' ' ORDER BY ticket) FROM teevend.archive
