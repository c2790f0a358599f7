-- Each station's offset from UTC at its latest event that has one (the
-- events shipped by an older station have none).
SELECT DISTINCT ON (station) station, utc_offset
FROM teevend.events
WHERE utc_offset IS NOT NULL
ORDER BY station, at DESC, id DESC
