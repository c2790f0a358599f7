-- What waits in a station's outbox (TEEVEND.DB).
SELECT count(*) FROM outbox
