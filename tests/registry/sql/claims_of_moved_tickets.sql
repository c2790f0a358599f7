-- The claims of USEDOLDTK1 and UNUSEDOLD1, as "ticket:station".
SELECT string_agg(ticket || ':' || station, ' ' ORDER BY ticket)
FROM teevend.claims
WHERE ticket IN ('USEDOLDTK1', 'UNUSEDOLD1')
