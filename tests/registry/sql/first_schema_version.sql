-- The version $1 of a registry made step by step.
INSERT INTO teevend.schema_version (version) VALUES ($1)
