-- The number of events in TEEVEND.DB.
SELECT count(*) FROM events
