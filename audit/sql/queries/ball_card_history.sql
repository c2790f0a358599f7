-- The balls of the card ?1's last draw recorded (ball_card_drawn,
-- ball_card_drawn_offline), and its offline draws of the day ?2.
SELECT (SELECT asked FROM events WHERE token = ?1 AND kind IN ('ball_card_drawn', 'ball_card_drawn_offline') ORDER BY id DESC LIMIT 1), (SELECT count(*) FROM events WHERE token = ?1 AND day = ?2 AND kind = 'ball_card_drawn_offline')
