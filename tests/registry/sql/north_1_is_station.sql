-- Whether the login north-1 is in the station role.
SELECT pg_has_role('north-1', 'station', 'MEMBER')
