-- The archive deleted by a station.
DELETE FROM teevend.archive
