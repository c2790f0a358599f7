INSERT INTO events (id, at, day, kind, token, detail, utc_offset) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)
