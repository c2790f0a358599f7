-- Up to ?2 events after the id ?1, in order: every column of kEventColumns.
SELECT id, at, day, kind, token, asked, released, hopper1, hopper2, hopper3, hopper4, hopper, outcome, detail, utc_offset FROM events WHERE id > ?1 ORDER BY id LIMIT ?2
