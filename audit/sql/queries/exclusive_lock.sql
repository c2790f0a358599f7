-- Exclusive from the first read: SQLite keeps the write-ahead log's index
-- in memory, not in a -shm file beside the record.
PRAGMA locking_mode=EXCLUSIVE
