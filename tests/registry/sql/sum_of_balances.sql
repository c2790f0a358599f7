-- The balls all cards hold.
SELECT sum(balance) FROM teevend.cards
