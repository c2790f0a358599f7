-- The session's statement timeout.
SHOW statement_timeout
