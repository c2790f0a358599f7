-- The server gives up on a statement after $1 ms, for this transaction
-- only, so that a pooler's server session keeps nothing.
SELECT set_config('statement_timeout', $1, true)
