-- Every ball card, or the one of $1 (NULL: all): the card, its draw and
-- balance, when it was issued, valid until and voided (ms, NULL: never),
-- where its balance moved, and its state (valid, expired or voided).
SELECT card, draw, balance, (extract(epoch FROM issued_at) * 1000)::bigint,
  (extract(epoch FROM valid_until) * 1000)::bigint,
  (extract(epoch FROM voided_at) * 1000)::bigint, moved_to,
  CASE WHEN voided_at IS NOT NULL THEN 'voided'
       WHEN valid_until <= now() THEN 'expired' ELSE 'valid' END
FROM teevend.cards
WHERE $1::text IS NULL OR card = $1
ORDER BY issued_at, card COLLATE "C"
