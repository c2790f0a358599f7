-- The range report's transaction: one snapshot, read only.
BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY
