-- The number of statements the programs prepared in this session.
SELECT count(*) FROM pg_prepared_statements WHERE name LIKE 'teevend\_%'
