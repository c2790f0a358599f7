-- Whether the registry's schema is there (1) or not (0).
SELECT count(*) FROM pg_namespace WHERE nspname = 'teevend'
