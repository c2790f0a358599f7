-- The schema's version (0: none yet).
SELECT coalesce(max(version), 0) FROM teevend.schema_version
