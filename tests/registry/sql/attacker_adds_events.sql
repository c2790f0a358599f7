-- A station's events of ids $1 (an array), $2 of them, each $3 balls released with detail $4,
-- the day $5 s ahead of UTC.
SELECT teevend.add_events('range-1', 0, $1::bigint[], array_fill(1766000000000::bigint,
  ARRAY[$2::integer]), array_fill('2025-12-17'::text, ARRAY[$2::integer]),
  array_fill('ticket_honoured'::text, ARRAY[$2::integer]), array_fill('TOKEN00001'::text,
  ARRAY[$2::integer]), array_fill(1::integer, ARRAY[$2::integer]), array_fill($3::integer,
  ARRAY[$2::integer]), array_fill($3::integer, ARRAY[$2::integer]), array_fill(0::integer,
  ARRAY[$2::integer]), array_fill(0::integer, ARRAY[$2::integer]), array_fill(0::integer,
  ARRAY[$2::integer]), array_fill(NULL::integer, ARRAY[$2::integer]), array_fill('complete'::text,
  ARRAY[$2::integer]), array_fill($4::text, ARRAY[$2::integer]), array_fill($5::integer,
  ARRAY[$2::integer]))
