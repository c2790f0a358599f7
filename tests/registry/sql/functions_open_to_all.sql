-- The schema's functions that anyone may run ("none": none).
SELECT coalesce(string_agg(p.oid::regprocedure::text, ', '), 'none')
FROM pg_proc p
WHERE p.pronamespace = 'teevend'::regnamespace AND (p.proacl IS NULL OR EXISTS (SELECT 1 FROM
  aclexplode(p.proacl) a WHERE a.grantee = 0))
