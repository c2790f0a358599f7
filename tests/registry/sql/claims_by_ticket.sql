-- Every claim as "ticket station", in the tickets' order.
SELECT string_agg(ticket || ' ' || station, ', ' ORDER BY ticket) FROM teevend.claims
