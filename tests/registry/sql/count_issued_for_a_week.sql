-- The number of tickets of 3 balls valid for 7 days (and less than 8 days 1 hour).
SELECT count(*)
FROM teevend.issued
WHERE balls = 3 AND valid_until BETWEEN now() + interval '7 days' AND now() + interval
  '8 days 1 hour'
