-- Whether the role $1 may read the table $2 (a grant of grants.sql).
SELECT has_table_privilege($1, $2, 'SELECT')
