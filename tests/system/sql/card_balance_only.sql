-- The balance of the one ball card.
SELECT balance FROM teevend.cards
