-- teevend-registry status: the ball cards and the balls they hold.
SELECT count(*), coalesce(sum(balance), 0) FROM teevend.cards
