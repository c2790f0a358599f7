-- The balls given by the draw of ledger row $1, "open" while it has no end.
SELECT coalesce((SELECT given::text FROM teevend.card_draw_ends WHERE draw_id = $1::bigint), 'open')
