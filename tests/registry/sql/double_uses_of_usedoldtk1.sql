-- The double uses of USEDOLDTK1, as "station/other_station".
SELECT string_agg(station || '/' || other_station, ' ' ORDER BY other_station)
FROM teevend.double_uses
WHERE ticket = 'USEDOLDTK1'
