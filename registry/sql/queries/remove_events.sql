-- One batch of old events: found on their time's index, removed by their
-- place in the table.
WITH gone AS (
  DELETE FROM teevend.events
  WHERE ctid = ANY (ARRAY(SELECT e.ctid FROM teevend.events e WHERE e.at < $1::bigint
                          LIMIT $2::integer))
    AND at < $1::bigint
  RETURNING 1)
SELECT count(*) FROM gone
