-- Whether the standby has applied the primary's WAL up to $1.
SELECT pg_last_wal_replay_lsn() >= $1::pg_lsn
