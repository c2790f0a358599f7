-- A claim of the ticket $1 by the station $2 (key $4) at $3 taken back.
SELECT teevend.withdraw($1, teevend.keyed($2, $4), $3)
