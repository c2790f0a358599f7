-- The ticket $1 expired 2 days ago.
UPDATE teevend.issued SET valid_until = now() - interval '2 days' WHERE ticket = $1
