-- One batch of issued tickets that expired before the cutoff, moved with
-- their claims. A ticket whose row another session holds is left for the
-- next run rather than waited for.
WITH picked AS (
  SELECT i.ticket FROM teevend.issued i WHERE i.valid_until < $1::timestamptz
  ORDER BY i.valid_until LIMIT $2::integer
  FOR UPDATE SKIP LOCKED),
claims_gone AS (
  DELETE FROM teevend.claims c USING picked p WHERE c.ticket = p.ticket
  RETURNING c.ticket, c.station, c.claimed_at, c.balls, c.state, c.run, c.recorded_at),
issued_gone AS (
  DELETE FROM teevend.issued i USING picked p WHERE i.ticket = p.ticket
  RETURNING i.ticket, i.balls, i.issued_at, i.valid_until, i.voided_at),
moved AS (
  INSERT INTO teevend.archive (ticket, balls, issued_at, valid_until, station, claimed_at,
                               claim_balls, state, run, recorded_at, voided_at)
  SELECT g.ticket, g.balls, g.issued_at, g.valid_until, c.station, c.claimed_at, c.balls,
         c.state, c.run, c.recorded_at, g.voided_at
  FROM issued_gone g LEFT JOIN claims_gone c ON c.ticket = g.ticket
  RETURNING station)
SELECT count(*), count(station) FROM moved
