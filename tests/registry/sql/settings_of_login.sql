-- The login $1's own settings, separated by commas.
SELECT array_to_string(setconfig, ',')
FROM pg_db_role_setting s
  JOIN pg_roles r ON r.oid = s.setrole
WHERE r.rolname = $1
