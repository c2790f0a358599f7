-- The card the ball card $1's balance was moved to.
SELECT moved_to FROM teevend.cards WHERE card = $1
