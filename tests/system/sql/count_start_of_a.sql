-- Whether a's first event, its start, is there (1) or not (0).
SELECT count(*) FROM teevend.events WHERE station = 'a' AND kind = 'start' AND id = 1
