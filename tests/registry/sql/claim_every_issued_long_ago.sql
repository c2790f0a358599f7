-- A dispensed claim of every issued ticket, made 70 days ago by range-3.
INSERT INTO teevend.claims (ticket, station, claimed_at, balls, state)
SELECT ticket, 'range-3', now() - interval '70 days', 1, 'dispensed'
FROM teevend.issued
