-- The events deleted by a station.
DELETE FROM teevend.events
