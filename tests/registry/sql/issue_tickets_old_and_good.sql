-- Tickets issued for the withdrawal: good and used ones, and ones out of date.
INSERT INTO teevend.issued (ticket, balls, valid_until)
VALUES
  ('GOODTICKT2', 2, now() + interval '1 day'),
  ('OLDTICKET2', 2, now() - interval '1 second'),
  ('OLDUSEDTK2', 2, now() - interval '1 second'),
  ('USEDTICKT2', 2, now() + interval '1 day')
