-- The time limits of the station login :"role", as a range's server has them.
ALTER ROLE :"role" SET statement_timeout = '6s';
ALTER ROLE :"role" SET client_connection_check_interval = '500ms';
