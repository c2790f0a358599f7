-- A ball card's draw honoured offline, delivered ($1 card, $2 station, $3
-- time in ms, $4 the draw's reference, $5 balls, $6 key).
SELECT result, balance FROM teevend.deliver_draw($1, teevend.keyed($2, $6), $3, $4, $5)
