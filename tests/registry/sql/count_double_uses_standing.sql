-- The number of double uses not voided.
SELECT count(*) FROM teevend.double_uses WHERE NOT voided
