-- Whether this session's login names one station at most: its server
-- sessions are then that station's own, and a statement prepared on one
-- is its own too. On a login that several stations share (a pooler's one
-- role towards the server) a session may hold what another station left
-- there under any name, and the claim, with the station's key among its
-- values, goes unprepared.
SELECT count(*) <= 1 FROM teevend.stations WHERE login = session_user
