-- A ball card's draw ($1 card, $2 station, $3 time in ms, $4 the draw's
-- reference, $5 key).
SELECT result, balls, balance FROM teevend.draw($1, teevend.keyed($2, $5), $3, $4)
