-- Every double use: ticket, station and the other station.
SELECT ticket, station, other_station FROM teevend.double_uses
