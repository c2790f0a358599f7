-- Whether the login may read the ball cards (false: the registry has none).
SELECT coalesce(has_table_privilege(to_regclass('teevend.cards'), 'SELECT'), false)
