-- A ball card ($1) voided from now on; its balance went to $2 (NULL: none).
UPDATE teevend.cards SET voided_at = now(), moved_to = $2 WHERE card = $1 AND voided_at IS NULL
