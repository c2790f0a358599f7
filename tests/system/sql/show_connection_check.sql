-- The session's check of a client gone, its interval.
SHOW client_connection_check_interval
