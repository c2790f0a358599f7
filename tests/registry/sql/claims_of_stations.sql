-- Every station's claims, as "name claims".
SELECT string_agg(name || ' ' || claims, ', ' ORDER BY name) FROM teevend.station_claims
