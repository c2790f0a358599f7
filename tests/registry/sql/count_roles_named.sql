-- Whether the role $1 is there (1) or not (0).
SELECT count(*) FROM pg_roles WHERE rolname = $1
