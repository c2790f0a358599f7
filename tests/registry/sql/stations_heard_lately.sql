-- The stations heard from in the last minute, each "name:claims".
SELECT string_agg(name || ':' || claims, ' ' ORDER BY name)
FROM teevend.station_claims
WHERE last_contact > now() - interval '1 minute'
