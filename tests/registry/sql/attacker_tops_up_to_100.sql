-- Every card given 100 balls by a station.
UPDATE teevend.cards SET balance = 100
