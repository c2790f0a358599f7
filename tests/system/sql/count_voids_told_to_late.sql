-- The number of late's events of a double use voided.
SELECT count(*) FROM teevend.events WHERE kind = 'double_use_void' AND station = 'late'
