-- The number of ball cards.
SELECT count(*) FROM teevend.cards
