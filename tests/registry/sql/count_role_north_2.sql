-- Whether the role north-2 is there (1) or not (0).
SELECT count(*) FROM pg_roles WHERE rolname = 'north-2'
