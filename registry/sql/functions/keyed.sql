-- The key a station proves its name with, for the rest of the
-- transaction (a call is one statement: its own transaction), given
-- with the station's name as the argument of the call, which is
-- evaluated before the call: teevend.claim($1, teevend.keyed($2, $7), ...).
-- The setting is the transaction's own, gone at its end: nothing of it
-- stays on a server session that a pooler hands to another station.
-- One expression, which the server writes into the statement that calls
-- it (no call of its own on the way of every scan).
CREATE OR REPLACE FUNCTION teevend.keyed(p_station text, p_key text)
RETURNS text LANGUAGE sql VOLATILE
AS $$
  SELECT CASE WHEN pg_catalog.set_config('teevend.key', coalesce(p_key, ''), true) IS NULL
              THEN NULL ELSE p_station END
$$;
