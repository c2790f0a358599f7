-- A station login's limits, as the range's owner sets them (:"role" its
-- name): the server gives a statement up a little after the station has,
-- and drops one whose station has gone.
ALTER ROLE :"role" SET statement_timeout = '6s';
ALTER ROLE :"role" SET client_connection_check_interval = '500ms'
