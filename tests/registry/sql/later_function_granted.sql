-- Whether the station role may run that later function.
SELECT has_function_privilege('station', 'teevend.later()', 'EXECUTE')
