-- The transaction undone.
ROLLBACK
