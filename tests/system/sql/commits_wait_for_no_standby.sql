-- The primary's commits wait for no standby.
ALTER SYSTEM SET synchronous_commit = local
