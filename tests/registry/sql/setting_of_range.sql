-- The range's setting $1.
SELECT value FROM teevend.settings WHERE key = $1
