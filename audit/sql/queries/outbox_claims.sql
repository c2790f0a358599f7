SELECT count(*) FROM outbox WHERE kind IN ('claim', 'withdraw')
