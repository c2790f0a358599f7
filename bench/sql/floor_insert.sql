-- The floor's one plain insert ($1 the ticket).
INSERT INTO floor_claims VALUES ($1) ON CONFLICT DO NOTHING
