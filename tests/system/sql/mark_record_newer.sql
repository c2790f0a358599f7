-- TEEVEND.DB marked as of a newer version than the program's.
PRAGMA user_version = 99
