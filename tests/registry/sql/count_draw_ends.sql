-- The number of draws' ends.
SELECT count(*) FROM teevend.card_draw_ends
