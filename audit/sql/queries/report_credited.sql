-- The balls credited back to ball cards, day ?1 to ?2.
SELECT at, token, detail, utc_offset FROM events WHERE kind = 'ball_card_credited' AND day BETWEEN ?1 AND ?2 ORDER BY at, id
