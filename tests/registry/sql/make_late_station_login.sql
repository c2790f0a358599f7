-- The login late_station, made after init.
CREATE ROLE late_station LOGIN
