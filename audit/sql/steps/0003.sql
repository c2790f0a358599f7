-- The record's random id (a database started anew gets a new one).
INSERT OR IGNORE INTO meta (key, value) VALUES ('record', (random() & 9223372036854775807) | 1);
PRAGMA user_version=3;
