-- A backup's copy as one file on its own, without a write-ahead log,
-- readable where nothing may be written beside it.
PRAGMA journal_mode=DELETE
