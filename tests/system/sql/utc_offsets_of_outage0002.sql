-- The UTC offsets of OUTAGE0002's events, separated by commas.
SELECT string_agg(DISTINCT utc_offset::text, ',') FROM teevend.events WHERE token = 'OUTAGE0002'
