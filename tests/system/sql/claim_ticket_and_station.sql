-- A claim as "ticket station".
SELECT ticket || ' ' || station FROM teevend.claims
