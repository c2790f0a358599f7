INSERT INTO outbox (kind, ticket, balls, at) VALUES (?1, ?2, ?3, ?4) RETURNING id
