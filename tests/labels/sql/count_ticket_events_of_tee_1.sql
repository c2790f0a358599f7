-- The number of tee-1's events of a ticket honoured, used or expired.
SELECT count(*)
FROM teevend.events
WHERE station = 'tee-1' AND kind IN ('ticket_honoured', 'ticket_used', 'ticket_expired')
