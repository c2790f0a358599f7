-- The number of events recorded.
SELECT count(*) FROM teevend.events
