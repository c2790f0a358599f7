-- The transaction made lasting.
COMMIT
