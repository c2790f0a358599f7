-- Every claim as "ticket station", in no order.
SELECT string_agg(ticket || ' ' || station, ', ') FROM teevend.claims
