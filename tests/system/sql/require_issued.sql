-- The range's tickets must be issued to be honoured.
UPDATE teevend.settings SET value = 'required' WHERE key = 'issued'
