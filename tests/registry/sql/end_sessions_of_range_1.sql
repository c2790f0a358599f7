-- Ends range-1's sessions, the number ended.
SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE application_name = 'range-1'
