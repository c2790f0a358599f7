-- The draws' ends read by a station.
SELECT * FROM teevend.card_draw_ends
