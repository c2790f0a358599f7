-- The records of the station west's events, in order, separated by commas.
SELECT string_agg(record::text, ',' ORDER BY record) FROM teevend.events WHERE station = 'west'
