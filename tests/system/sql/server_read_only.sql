-- The server takes no writes from now on.
ALTER SYSTEM SET default_transaction_read_only = on
