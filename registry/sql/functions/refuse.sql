-- An argument a function refuses: the station's call is refused, not
-- the station (SQLSTATE 22023). Volatile, as what it does is raise: a call
-- of an immutable function on constants may be run when the statement is
-- planned, whether or not the statement ever comes to it.
CREATE OR REPLACE FUNCTION teevend.refuse(p_what text) RETURNS void
LANGUAGE plpgsql VOLATILE SET search_path = pg_catalog, pg_temp
AS $$ BEGIN RAISE EXCEPTION '%', p_what USING ERRCODE = 'invalid_parameter_value'; END $$;
