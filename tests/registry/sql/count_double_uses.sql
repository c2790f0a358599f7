-- The number of double uses.
SELECT count(*) FROM teevend.double_uses
