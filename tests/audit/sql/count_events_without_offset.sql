-- The number of events without a UTC offset.
SELECT count(*) FROM events WHERE utc_offset IS NULL
