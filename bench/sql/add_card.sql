-- A ball card ($1) that no draw of the benchmark runs dry.
INSERT INTO teevend.cards (card, draw, balance) VALUES ($1, 1, 1000000000)
