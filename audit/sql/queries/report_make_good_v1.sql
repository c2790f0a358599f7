-- What is to be made good of a record of version 1, which has no UTC
-- offset (see report_make_good.sql).
SELECT at, kind, token, asked, released, outcome, NULL,
{{report_make_good_rest}}
