-- The number of HELDBYTWO1's double uses by the station $1 against $2.
SELECT count(*)
FROM teevend.double_uses
WHERE ticket = 'HELDBYTWO1' AND station = $1 AND other_station = $2
