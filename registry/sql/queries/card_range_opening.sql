-- The range report: whether the registry has any ball card, and the balls
-- the cards held before the rows card_range gives ($1 the first day): the
-- sum of every earlier row, folded ones too.
SELECT EXISTS (SELECT 1 FROM teevend.cards),
  coalesce((SELECT sum(balls) FROM teevend.card_ledger WHERE at < $1::date - 2), 0)
  + coalesce((SELECT sum(balls) FROM teevend.card_ledger_folded WHERE quarter < $1::date - 2), 0)
