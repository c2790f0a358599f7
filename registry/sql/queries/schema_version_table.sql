-- The schema's version, kept by init.
CREATE TABLE IF NOT EXISTS teevend.schema_version (
  version integer NOT NULL,
  upgraded_at timestamptz NOT NULL DEFAULT now()
)
