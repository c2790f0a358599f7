-- The station north's contact without its key.
SELECT teevend.touch('north')
