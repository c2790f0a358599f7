-- The primary's WAL position now.
SELECT pg_current_wal_lsn()
