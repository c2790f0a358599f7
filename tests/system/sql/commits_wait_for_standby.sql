-- The primary's commits wait for a synchronous standby.
ALTER SYSTEM SET synchronous_commit = on
