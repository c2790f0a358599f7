-- The station $1 (key $5) was told of the double use of the ticket $2 at
-- the station $3 at $4 (voided: $6).
SELECT teevend.double_use_told(teevend.keyed($1, $5), $2, $3, $4, $6)
