-- The login intruder, a station's, for no station.
CREATE ROLE intruder LOGIN IN ROLE station
