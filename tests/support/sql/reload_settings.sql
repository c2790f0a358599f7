-- The server reads its settings files again.
SELECT pg_reload_conf()
