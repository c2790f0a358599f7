CREATE OR REPLACE FUNCTION teevend.ms_time(p_ms bigint) RETURNS timestamptz
LANGUAGE sql IMMUTABLE SET search_path = pg_catalog, pg_temp
AS $$ SELECT timestamptz 'epoch' + p_ms * interval '1 millisecond' $$;
