-- The login north_login, a station's.
CREATE ROLE north_login LOGIN IN ROLE station
