-- VOIDED0001's item of the kind ?1 ("claim", "withdraw") in TEEVEND.DB's outbox, at ?2 (Unix ms).
INSERT INTO outbox (kind, ticket, balls, at) VALUES (?1, 'VOIDED0001', 1, ?2)
