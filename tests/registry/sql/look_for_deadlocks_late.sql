-- This transaction looks for a deadlock only after 10 s of waiting: the
-- other side of one looks first, and is the one the server undoes.
SET LOCAL deadlock_timeout = '10s'
