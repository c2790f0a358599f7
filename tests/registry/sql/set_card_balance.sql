-- The ball card $1's balance set to $2 balls.
UPDATE teevend.cards SET balance = $2 WHERE card = $1
