-- The events' ids, separated by commas.
SELECT group_concat(id) FROM events
