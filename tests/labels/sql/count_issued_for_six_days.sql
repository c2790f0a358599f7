-- The number of tickets of 3 balls valid for more than 6 days.
SELECT count(*) FROM teevend.issued WHERE balls = 3 AND valid_until > now() + interval '6 days'
