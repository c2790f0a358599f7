-- The archived state of the ticket $1.
SELECT state FROM teevend.archive WHERE ticket = $1
