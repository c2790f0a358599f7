-- The archive's tickets as "ticket:station:time (ms):state" ("-": none).
SELECT string_agg(ticket || ':' || coalesce(station, '-') || ':' ||
  coalesce(teevend.ms_of(claimed_at)::text, '-') || ':' || coalesce(state, '-'), ' ' ORDER BY
  ticket)
FROM teevend.archive
