-- Tickets expired long ago and lately, and one still valid.
INSERT INTO teevend.issued (ticket, balls, valid_until) VALUES
  ('USEDOLDTK1', 1, now() - interval '31 days'),  -- moves, with its claim
  ('UNUSEDOLD1', 1, now() - interval '40 days'),  -- moves, never claimed
  ('LOSTOLDTK1', 1, now() - interval '35 days'),  -- moves, never dispensed
  ('USEDRECNT1', 1, now() - interval '29 days'),  -- expired, not long enough
  ('USEDVALID1', 1, now() + interval '1 day')     -- not expired
