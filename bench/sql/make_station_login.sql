-- A login role in the role station, :"role" its name.
CREATE ROLE :"role" LOGIN IN ROLE station
