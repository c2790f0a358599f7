-- The number of draws without an end.
SELECT count(*)
FROM teevend.card_ledger l
WHERE l.kind = 'drawn' AND NOT EXISTS (SELECT 1 FROM teevend.card_draw_ends e WHERE e.draw_id =
  l.id)
