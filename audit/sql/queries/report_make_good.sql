-- What is to be made good. Its seventh column is the station's UTC offset
-- at the event, from version 2 of the record on (report_make_good_v1.sql
-- for a record of version 1, NULL in its place).
SELECT at, kind, token, asked, released, outcome, utc_offset,
{{report_make_good_rest}}
