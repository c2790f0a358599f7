-- The number of the schema's functions in PL/pgSQL.
SELECT count(*)
FROM pg_proc p
  JOIN pg_language l ON l.oid = p.prolang
WHERE p.pronamespace = 'teevend'::regnamespace AND l.lanname = 'plpgsql'
