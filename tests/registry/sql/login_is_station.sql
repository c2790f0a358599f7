-- Whether the login $1 is in the station role.
SELECT pg_has_role($1, 'station', 'MEMBER')
