-- The ball card $1 voided.
UPDATE teevend.cards SET voided_at = now() WHERE card = $1
