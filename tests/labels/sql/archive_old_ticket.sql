-- The ticket ARCHIVED01, issued 2 years ago and expired a year ago, in the archive.
INSERT INTO teevend.archive (ticket, balls, issued_at, valid_until)
VALUES ('ARCHIVED01', 1, now() - interval '2 years', now() - interval '1 year')
