-- The station role's use of the schema.
GRANT USAGE ON SCHEMA teevend TO station
