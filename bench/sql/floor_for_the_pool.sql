-- The floor's table written by the pooler's role too.
GRANT INSERT ON floor_claims TO teevend_pool
