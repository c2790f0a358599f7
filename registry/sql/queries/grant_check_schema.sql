-- Whether the role $1 may use the schema $2 (a grant of grants.sql).
SELECT has_schema_privilege($1, $2, 'USAGE')
