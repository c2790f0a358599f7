-- Whether the role $1 may run the function $2 (a grant of grants.sql).
SELECT has_function_privilege($1, $2, 'EXECUTE')
