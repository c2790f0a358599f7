-- Whether the server takes no writes.
SHOW default_transaction_read_only
