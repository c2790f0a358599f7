-- The balls the ball card $1 lost when it was voided, as its ledger has them.
SELECT balls FROM teevend.card_ledger WHERE card = $1 AND kind = 'voided'
