DELETE FROM events WHERE day = ?1
