-- The number of claims not dispensed.
SELECT count(*) FROM teevend.not_dispensed
