-- The requests (and requests lost) of the ticket ?1.
SELECT count(*) FROM events WHERE token = ?1 AND kind IN ('ticket_honoured', 'request_lost')
