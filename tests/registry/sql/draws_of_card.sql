-- The draws of the card BBBBCCCCDDDDFFFF in its ledger: balls, draw, station and time.
SELECT string_agg(kind || ' ' || balls || ' ' || ref || ' ' || station || ' ' || teevend.ms_of(at),
  ', ' ORDER BY id)
FROM teevend.card_ledger
WHERE card = 'BBBBCCCCDDDDFFFF' AND kind = 'drawn'
