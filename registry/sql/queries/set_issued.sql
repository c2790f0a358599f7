-- Whether the range honours only the tickets it issued ($1: required,
-- optional).
UPDATE teevend.settings SET value = $1 WHERE key = 'issued'
