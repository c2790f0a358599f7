-- The schema is version $1 now (after clear_schema_version.sql).
INSERT INTO teevend.schema_version (version) VALUES ($1)
