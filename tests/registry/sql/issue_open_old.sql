-- Tickets expired 40 days ago, each with an open claim.
INSERT INTO teevend.issued (ticket, balls, valid_until)
VALUES
  ('OPENLOST02', 2, now() - interval '40 days'),
  ('OPENGIVEN1', 1, now() - interval '40 days'),
  ('OPENNOW001', 1, now() - interval '40 days')
