-- The number of TEEVEND.DB's events of the registry offline.
SELECT count(*) FROM events WHERE kind = 'registry_offline'
