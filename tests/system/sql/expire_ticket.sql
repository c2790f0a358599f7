-- The ticket $1 expired an hour ago.
UPDATE teevend.issued SET valid_until = now() - interval '1 hour' WHERE ticket = $1
