-- The UTC offsets of TEEVEND.DB's events, separated by commas.
SELECT group_concat(DISTINCT utc_offset) FROM events
