-- The registry's schema said to be of version $1.
UPDATE teevend.schema_version SET version = $1
