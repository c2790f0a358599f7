-- Another program's database: a table of its own, and its own application id.
CREATE TABLE notes (text TEXT); PRAGMA application_id = 7
