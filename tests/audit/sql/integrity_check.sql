-- What SQLite finds wrong with the database ("ok": nothing).
PRAGMA integrity_check
