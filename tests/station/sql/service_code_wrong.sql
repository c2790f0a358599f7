-- The number of wrong service codes given in a row.
SELECT value FROM meta WHERE key = 'servcode_wrong'
