-- The schema's version, gone before set_schema_version.sql sets it anew.
DELETE FROM teevend.schema_version
