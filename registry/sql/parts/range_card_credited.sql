-- A column of the range report's make-good rows where the range has ball
-- cards: the balls credited back to a card whose draw the row is (the
-- card's latest draw at that station up to the event's time), if a credit
-- back of it is in the ledger. Set after the statement's own columns.
, (SELECT b.balls FROM teevend.card_ledger d JOIN teevend.card_ledger b
     ON b.draw_id = d.id AND b.kind = 'credited_back'
   WHERE d.card = e.token AND d.station = e.station AND d.kind IN ('drawn', 'drawn_offline')
     AND d.at = (SELECT max(x.at) FROM teevend.card_ledger x
                 WHERE x.card = e.token AND x.station = e.station
                   AND x.kind IN ('drawn', 'drawn_offline')
                   AND x.at <= timestamptz 'epoch' + e.at * interval '1 millisecond')
   LIMIT 1)
