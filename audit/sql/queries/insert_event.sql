-- An event: every column of kEventColumns, bound in its order (?1 the id,
-- ?2 the time, ...).
INSERT INTO events (id, at, day, kind, token, asked, released, hopper1, hopper2, hopper3, hopper4, hopper, outcome, detail, utc_offset) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)
