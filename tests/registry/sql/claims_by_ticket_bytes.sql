-- Every claim as "ticket station", in the tickets' byte order, separated by "|".
SELECT string_agg(ticket || ' ' || station, '|' ORDER BY ticket COLLATE "C") FROM teevend.claims
