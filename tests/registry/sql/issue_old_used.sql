-- Used tickets OLDU000001 on, numbered 0 to $1, expired 60 days ago.
INSERT INTO teevend.issued (ticket, balls, valid_until)
SELECT 'OLDU' || lpad(g::text, 5, '0') || '1', 1, now() - interval '60 days'
FROM generate_series(0, $1::integer) AS g
