-- The balls released and asked for by the request of the draw ?1.
SELECT released, asked FROM events WHERE detail = ?1 AND kind IN ('ball_card_drawn', 'ball_card_drawn_offline') ORDER BY id DESC LIMIT 1
