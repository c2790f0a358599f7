SELECT count(*) FROM events WHERE kind = ?1
