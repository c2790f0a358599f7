-- Whether the one card's balance is the 1000 balls issued less what the draws ended gave and
-- what the open draws took.
SELECT 1000 - coalesce((SELECT sum(e.given) FROM teevend.card_draw_ends e), 0) - coalesce((SELECT
  -sum(l.balls) FROM teevend.card_ledger l WHERE l.kind = 'drawn' AND NOT EXISTS (SELECT 1 FROM
  teevend.card_draw_ends e WHERE e.draw_id = l.id)), 0) = (SELECT balance FROM teevend.cards)
