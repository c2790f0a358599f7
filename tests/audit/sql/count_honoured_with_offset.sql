-- The number of tickets honoured with a UTC offset.
SELECT count(*) FROM events WHERE kind = 'ticket_honoured' AND utc_offset IS NOT NULL
