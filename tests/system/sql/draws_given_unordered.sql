-- The balls the draws' ends gave, separated by blanks.
SELECT string_agg(given::text, ' ') FROM teevend.card_draw_ends
