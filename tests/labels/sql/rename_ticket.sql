-- The issued ticket $2 named $1.
UPDATE teevend.issued SET ticket = $1 WHERE ticket = $2
