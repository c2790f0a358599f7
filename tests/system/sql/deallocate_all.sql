-- The session's prepared statements all dropped.
DEALLOCATE ALL
