-- Any token a station records (1 to 99 bytes), in the ticket code.
CREATE OR REPLACE FUNCTION teevend.is_token(p_token text) RETURNS boolean
LANGUAGE sql IMMUTABLE SET search_path = pg_catalog, pg_temp
AS $$ SELECT coalesce(p_token ~ '^([ -\[\]-~]|\\x[0-9a-f][0-9a-f]){1,99}$'
                      AND p_token !~ '\\x(2[0-9a-f]|[346][0-9a-f]|5[0-9abd-f]|7[0-9a-e])', false) $$;
