-- The role $1, if the server has it.
SELECT rolname FROM pg_roles WHERE rolname = $1
