-- A ball card ($1) for a change of its balance, locked until the
-- transaction ends (a station's draw waits for it, and it for a draw): its
-- draw, balance, whether it is voided, whether it is expired, its validity
-- in ms.
SELECT card, draw, balance, voided_at IS NOT NULL, coalesce(valid_until <= now(), false),
  (extract(epoch FROM valid_until) * 1000)::bigint
FROM teevend.cards WHERE card = $1
FOR UPDATE
