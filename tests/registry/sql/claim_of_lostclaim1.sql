-- The claim of LOSTCLAIM1: its station and state.
SELECT station || ' ' || state FROM teevend.claims WHERE ticket = 'LOSTCLAIM1'
