-- Up to ?1 claims and withdrawals of the outbox (kOutboxClaim,
-- kOutboxWithdraw), in order.
SELECT id, ticket, balls, at, kind FROM outbox WHERE kind IN ('claim', 'withdraw') ORDER BY id LIMIT ?1
