-- A claim writes its own row and nothing else. The station's count of
-- claims (`stations.claims`, kept on every claim's commit since the
-- first version) is no longer kept, and goes: `station_claims` counts a
-- station's claims where they are read, those in `claims` and those
-- moved to the archive. A station's last contact is kept by its
-- worker's rounds and by what it asks beside its claims; `station_claims`
-- gives the later of that and its latest claim. No query looks up a
-- station's claims by their time: that index goes too.
ALTER TABLE teevend.stations DROP COLUMN claims;
DROP INDEX teevend.claims_by_station;
CREATE VIEW teevend.station_claims AS
  WITH counted AS (
    SELECT x.station, count(*) AS claims, max(x.recorded_at) AS last_claim
    FROM (SELECT c.station, c.recorded_at FROM teevend.claims c
          UNION ALL
          SELECT a.station, a.recorded_at FROM teevend.archive a
          WHERE a.station IS NOT NULL) AS x
    GROUP BY x.station)
  SELECT s.name, greatest(s.last_contact, n.last_claim) AS last_contact,
         coalesce(n.claims, 0) AS claims
  FROM teevend.stations s LEFT JOIN counted n ON n.station = s.name;
