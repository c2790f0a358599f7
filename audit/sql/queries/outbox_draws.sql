SELECT count(*) FROM outbox WHERE NOT kind IN ('claim', 'withdraw')
