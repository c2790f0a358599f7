-- The number of items waiting in TEEVEND.DB's outbox.
SELECT count(*) FROM outbox
