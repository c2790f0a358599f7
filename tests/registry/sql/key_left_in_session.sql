-- The key this session holds from a statement before, if any.
SELECT coalesce(current_setting('teevend.key', true), '')
