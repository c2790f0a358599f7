-- The number of claims.
SELECT count(*) FROM teevend.claims
