-- Every card topped up to 1000 balls.
UPDATE teevend.cards SET balance = 1000
