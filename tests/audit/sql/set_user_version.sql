-- TEEVEND.DB marked as of the version :'version' (put in by with_value, a number).
PRAGMA user_version = :'version'
