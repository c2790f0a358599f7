-- teevend-registry status: the stations, their last contact (UTC) and claims.
SELECT name, to_char(last_contact AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS'), claims
FROM teevend.station_claims ORDER BY name
