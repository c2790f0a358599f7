-- TEEVEND.DB's mark of the events shipped: the first ?1.
INSERT INTO meta VALUES ('shipped_events', ?1)
