-- How the primary counts its standbys ("sync", "async", ...), separated by commas.
SELECT string_agg(sync_state, ',') FROM pg_stat_replication
