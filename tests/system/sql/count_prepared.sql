-- The number of statements prepared in this session.
SELECT count(*) FROM pg_prepared_statements
