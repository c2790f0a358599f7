-- The extension plpgsql_check.
CREATE EXTENSION plpgsql_check
