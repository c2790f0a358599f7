-- An argument a function refuses: the station's call is refused, not
-- the station (SQLSTATE 22023).
CREATE OR REPLACE FUNCTION teevend.refuse(p_what text) RETURNS void
LANGUAGE plpgsql IMMUTABLE SET search_path = pg_catalog, pg_temp
AS $$ BEGIN RAISE EXCEPTION '%', p_what USING ERRCODE = 'invalid_parameter_value'; END $$;
