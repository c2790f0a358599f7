UPDATE outbox SET kind = ?2, balls = ?3 WHERE id = ?1
