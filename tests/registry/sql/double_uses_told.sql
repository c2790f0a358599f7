-- The double uses, each with who has been told of it and whether it is voided.
SELECT string_agg(station || ' ' || teevend.ms_of(claimed_at) || ' ' || other_station || ' ' ||
  station_told || ' ' || other_told || ' ' || voided, ', ' ORDER BY other_at)
FROM teevend.double_uses
