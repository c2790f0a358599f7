-- 999 records of the station west.
INSERT INTO teevend.records (station, record) SELECT 'west', n FROM generate_series(1, 999) AS n
