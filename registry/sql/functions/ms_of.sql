CREATE OR REPLACE FUNCTION teevend.ms_of(p_at timestamptz) RETURNS bigint
LANGUAGE sql IMMUTABLE SET search_path = pg_catalog, pg_temp
AS $$ SELECT (extract(epoch FROM p_at) * 1000)::bigint $$;
