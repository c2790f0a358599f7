-- The transaction reads one snapshot and writes nothing.
SET TRANSACTION ISOLATION LEVEL REPEATABLE READ READ ONLY
