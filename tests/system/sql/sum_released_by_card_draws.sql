-- The balls TEEVEND.DB's ball card draws released, in all.
SELECT coalesce(sum(released), 0) FROM events WHERE kind = 'ball_card_drawn'
