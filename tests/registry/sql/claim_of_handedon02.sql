-- The claim of HANDEDON02: station, time (ms) and state.
SELECT station || ' ' || teevend.ms_of(claimed_at) || ' ' || state
FROM teevend.claims
WHERE ticket = 'HANDEDON02'
