-- The end of the draw of ledger row $1, $2 balls given, at $3 (NULL: now).
INSERT INTO teevend.card_draw_ends (draw_id, given, ended_at)
VALUES ($1, $2, coalesce($3::timestamptz, now()))
