-- The number of draws on the ball card $1 in its ledger.
SELECT count(*) FROM teevend.card_ledger WHERE kind = 'drawn' AND card = $1
