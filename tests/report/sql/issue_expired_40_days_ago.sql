-- The ticket CL00000003, expired 40 days ago.
INSERT INTO teevend.issued (ticket, balls, issued_at, valid_until)
VALUES ('CL00000003', 3, now() - interval '50 days', now() - interval '40 days')
