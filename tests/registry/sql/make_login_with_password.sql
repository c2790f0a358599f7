-- The login pw_station, a station's, with a password.
CREATE ROLE pw_station LOGIN PASSWORD 'Right-Pw-42' IN ROLE station
