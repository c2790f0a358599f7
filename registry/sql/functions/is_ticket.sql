-- A ticket as a station can scan it, in the ticket code: ten bytes, none
-- of them a control byte.
CREATE OR REPLACE FUNCTION teevend.is_ticket(p_ticket text) RETURNS boolean
LANGUAGE sql IMMUTABLE SET search_path = pg_catalog, pg_temp
AS $$ SELECT coalesce(p_ticket ~ '^([ -\[\]-~]|\\x(5c|[89a-f][0-9a-f])){10}$', false) $$;
