-- The events' tokens.
SELECT token FROM teevend.events
