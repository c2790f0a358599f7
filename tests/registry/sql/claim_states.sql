-- Every claim as "ticket state", in the tickets' order.
SELECT string_agg(ticket || ' ' || state, ', ' ORDER BY ticket) FROM teevend.claims
