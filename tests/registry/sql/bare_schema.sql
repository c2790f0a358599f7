-- The registry's schema before its first step, as init makes it.
CREATE SCHEMA teevend;
REVOKE ALL ON SCHEMA teevend FROM PUBLIC;
