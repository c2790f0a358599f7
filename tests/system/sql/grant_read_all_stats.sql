-- The role :"role" may see every session's state, the standbys' among them.
GRANT pg_read_all_stats TO :"role"
