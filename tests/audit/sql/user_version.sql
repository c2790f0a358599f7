-- TEEVEND.DB's version.
PRAGMA user_version
