-- The number of calls of double_uses_untold in this database.
SELECT coalesce(sum(calls), 0)
FROM pg_stat_user_functions
WHERE schemaname = 'teevend' AND funcname = 'double_uses_untold'
