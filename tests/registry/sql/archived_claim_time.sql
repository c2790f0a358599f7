-- The archived claim time (Unix ms) of the ticket $1.
SELECT teevend.ms_of(claimed_at) FROM teevend.archive WHERE ticket = $1
