-- The time (Unix time in ms) $1 days before the registry's now.
SELECT floor(extract(epoch FROM now() - $1::integer * interval '1 day') * 1000)::bigint
