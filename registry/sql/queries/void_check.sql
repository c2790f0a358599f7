-- Each ticket to void ($1, an array of codes), in its order, with why it
-- may not be voided: used (and the station), unknown (never issued, or
-- archived), already (voided before), or NULL.
SELECT g.ticket,
  CASE WHEN c.station IS NOT NULL THEN 'used'
       WHEN i.ticket IS NULL THEN 'unknown'
       WHEN i.voided_at IS NOT NULL THEN 'already' END,
  c.station
FROM unnest($1::text[]) WITH ORDINALITY AS g(ticket, n)
LEFT JOIN teevend.issued i ON i.ticket = g.ticket
LEFT JOIN (SELECT x.ticket, x.station FROM teevend.claims x
           UNION ALL SELECT a.ticket, a.station FROM teevend.archive a
           WHERE a.station IS NOT NULL) AS c ON c.ticket = g.ticket
ORDER BY g.n
