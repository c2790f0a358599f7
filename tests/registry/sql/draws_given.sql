-- The draws' ends: the balls given, in the draws' order.
SELECT string_agg(d.given::text, ' ' ORDER BY l.ref)
FROM teevend.card_draw_ends d
  JOIN teevend.card_ledger l ON l.id = d.draw_id
