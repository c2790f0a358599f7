-- The events' kinds, separated by commas.
SELECT string_agg(kind, ',') FROM teevend.events
