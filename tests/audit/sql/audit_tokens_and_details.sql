-- Every event's token and detail, as "token|detail", separated by blanks.
SELECT group_concat(coalesce(token,'') || '|' || coalesce(detail,''), '
') FROM events
