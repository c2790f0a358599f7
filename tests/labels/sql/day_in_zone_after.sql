-- The day $2 days after today in the time zone $1, as YYYY-MM-DD.
SELECT to_char((now() AT TIME ZONE $1)::date + $2::integer, 'YYYY-MM-DD')
