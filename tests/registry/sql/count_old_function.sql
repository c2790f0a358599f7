-- Whether the earlier function is there (1) or not (0).
SELECT count(*)
FROM pg_proc p
  JOIN pg_namespace n ON n.oid = p.pronamespace
WHERE n.nspname = 'teevend' AND p.proname = 'unclaim'
