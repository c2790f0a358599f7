-- The balls the ball card $1 gives a draw.
SELECT draw FROM teevend.cards WHERE card = $1
