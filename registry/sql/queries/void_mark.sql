-- The tickets ($1, an array of codes) voided, those voided before kept so.
UPDATE teevend.issued SET voided_at = now() WHERE ticket = ANY ($1::text[])
AND voided_at IS NULL
