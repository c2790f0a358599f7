-- The balls the draws' ends gave, in all.
SELECT coalesce(sum(e.given), 0) FROM teevend.card_draw_ends e
