-- Every issued ticket, the archived ones too, with its state: its code,
-- balls, issued and valid until (ms), state, the station that used it,
-- when (ms), and when it was voided (ms).
SELECT t.ticket, t.balls, teevend.ms_of(t.issued_at), teevend.ms_of(t.valid_until),
  CASE WHEN t.station IS NOT NULL THEN 'used' WHEN t.voided_at IS NOT NULL THEN 'voided'
       WHEN t.valid_until <= now() THEN 'expired' ELSE 'unused' END,
  t.station, teevend.ms_of(t.claimed_at), teevend.ms_of(t.voided_at)
FROM (
  SELECT i.ticket, i.balls, i.issued_at, i.valid_until, c.station, c.claimed_at, i.voided_at
  FROM teevend.issued i LEFT JOIN teevend.claims c ON c.ticket = i.ticket
  UNION ALL
  SELECT a.ticket, a.balls, a.issued_at, a.valid_until, a.station, a.claimed_at, a.voided_at
  FROM teevend.archive a
) AS t
ORDER BY t.issued_at, t.ticket COLLATE "C"
