-- Up to ?1 ball card draws of the outbox (kOutboxDraw, kOutboxDrawOffline,
-- kOutboxDrawEnd), in order.
SELECT id, ticket, balls, at, kind FROM outbox WHERE kind IN ('draw', 'draw_offline', 'draw_end') ORDER BY id LIMIT ?1
