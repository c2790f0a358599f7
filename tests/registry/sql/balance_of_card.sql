-- The ball card $1's balance.
SELECT balance FROM teevend.cards WHERE card = $1
