-- The number of events of the service code locked.
SELECT count(*) FROM events WHERE kind = 'service_code_locked'
