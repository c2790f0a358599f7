-- The cards read by a station.
SELECT * FROM teevend.cards
