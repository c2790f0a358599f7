-- Whether the extension plpgsql_check is available (1) or not (0).
SELECT count(*) FROM pg_available_extensions WHERE name = 'plpgsql_check'
