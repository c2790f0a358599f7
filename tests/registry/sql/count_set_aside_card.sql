-- Whether the card SSSSTTTTUUUUVVVV was set aside (1) or not (0).
SELECT count(*) FROM teevend.set_aside WHERE item LIKE 'ball card SSSSTTTTUUUUVVVV%'
