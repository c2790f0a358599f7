-- The service code's lock ended long ago.
UPDATE meta SET value = 1 WHERE key = 'servcode_locked_until'
