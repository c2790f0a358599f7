-- Whether the event 1 is there (1) or not (0).
SELECT count(*) FROM teevend.events WHERE id = 1
