-- Whether the primary's commits wait for a standby.
SHOW synchronous_commit
