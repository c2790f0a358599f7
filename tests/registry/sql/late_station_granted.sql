-- Whether late_station may touch and read the stations.
SELECT has_function_privilege('late_station', 'teevend.touch(text)', 'EXECUTE') AND
  has_table_privilege('late_station', 'teevend.stations', 'SELECT')
