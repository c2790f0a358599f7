-- A station's own login, made by add station: the role :"login" in the
-- group :"group" with the SCRAM secret :'secret', its statements cut off
-- after :'statement_timeout'. Statements of roles take no parameters: each
-- marked place is put in by station_role(), an identifier in quotes or a
-- value of checked characters in quotes.
CREATE ROLE :"login" LOGIN IN ROLE :"group" PASSWORD :'secret';
ALTER ROLE :"login" SET statement_timeout = :'statement_timeout';
ALTER ROLE :"login" SET client_connection_check_interval = '500ms';
