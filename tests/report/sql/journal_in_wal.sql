-- TEEVEND.DB kept in WAL mode, as the station keeps it.
PRAGMA journal_mode = WAL
