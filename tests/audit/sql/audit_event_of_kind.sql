-- An event of the kind ?3 in TEEVEND.DB, at ?1 (Unix ms) on the day ?2.
INSERT INTO events (at, day, kind) VALUES (?1, ?2, ?3)
