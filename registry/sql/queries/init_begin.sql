-- What init does first, in its transaction: the advisory lock that keeps
-- two inits apart (its key "TVRG"), then the schema, everyone's rights on
-- it taken away.
SELECT pg_advisory_xact_lock(1414943303);
CREATE SCHEMA IF NOT EXISTS teevend;
REVOKE ALL ON SCHEMA teevend FROM PUBLIC;
