-- The registry's schema versions, separated by commas.
SELECT string_agg(version::text, ',') FROM teevend.schema_version
