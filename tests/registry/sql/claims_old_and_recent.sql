-- Claims of tickets long expired and recent, one at $1 (Unix ms), one of a ticket not issued.
INSERT INTO teevend.claims (ticket, station, claimed_at, balls, run, state) VALUES
  ('USEDOLDTK1', 'range-1', teevend.ms_time($1), 1, 7, 'dispensed'),
  ('LOSTOLDTK1', 'range-2', now() - interval '60 days', 1, 7, 'not_dispensed'),
  ('USEDRECNT1', 'range-1', now() - interval '60 days', 1, 7, 'dispensed'),
  ('USEDVALID1', 'range-1', now() - interval '60 days', 1, 7, 'dispensed'),
  -- not issued
  ('ANYTICKET1', 'range-1', now() - interval '400 days', 1, 7, 'dispensed')
