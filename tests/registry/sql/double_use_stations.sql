-- A double use's two stations.
SELECT station || ' ' || other_station FROM teevend.double_uses
