-- The station's UTC offset at its latest event that has it.
SELECT utc_offset FROM events WHERE utc_offset IS NOT NULL ORDER BY id DESC LIMIT 1
