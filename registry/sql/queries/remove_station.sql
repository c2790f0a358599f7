-- A station ($1) retired, once: true when this call retired it, false when
-- it was retired already; no row when there is no such station.
UPDATE teevend.stations SET retired_at = coalesce(retired_at, now())
WHERE name = $1 RETURNING retired_at = now()
