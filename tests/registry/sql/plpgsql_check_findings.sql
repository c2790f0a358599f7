-- What plpgsql_check finds in the schema's functions, one line each ("none": nothing).
SELECT coalesce(string_agg(p.oid::regprocedure::text || ': ' || c.line, E'\n' ORDER BY
  p.oid::regprocedure::text), 'none')
FROM pg_proc p
  JOIN pg_language l ON l.oid = p.prolang, LATERAL plpgsql_check_function(p.oid, coalesce((SELECT
    t.tgrelid FROM pg_trigger t WHERE t.tgfoid = p.oid LIMIT 1), 0), fatal_errors => false,
    extra_warnings => true, other_warnings => true, security_warnings => true) AS c(line)
WHERE p.pronamespace = 'teevend'::regnamespace AND l.lanname = 'plpgsql'
