-- The registry's now less $1 days, as text.
SELECT (now() - $1::integer * interval '1 day')::text
