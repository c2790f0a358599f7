-- 999 events of the station west set aside.
INSERT INTO teevend.set_aside (station, kind, item, reason)
SELECT 'west', 'event', 'event ' || n, 'a reason'
FROM generate_series(1, 999) AS n
