-- What a draw gave ($1 station, $2 the draw's reference, $3 balls given, $4 key).
SELECT teevend.end_draw(teevend.keyed($1, $4), $2, $3)
