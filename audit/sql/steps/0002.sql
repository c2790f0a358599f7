-- How far the station's clock was ahead of UTC at each event, in seconds:
-- its days and times as it saw them, wherever they are read. NULL in the
-- events of version 1.
ALTER TABLE events ADD COLUMN utc_offset INTEGER;
PRAGMA user_version=2;
