-- The functions of earlier versions that no station runs any more, dropped
-- by every init (with them, the rights granted on them).
DROP FUNCTION IF EXISTS teevend.unclaim(text, text);
DROP FUNCTION IF EXISTS teevend.contact(text, integer);
