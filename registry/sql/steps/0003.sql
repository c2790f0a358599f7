-- an event carries its station's offset from UTC, so that the range
-- report shows each station's days and times as it saw them (NULL in
-- the events shipped before).

ALTER TABLE teevend.events ADD COLUMN utc_offset integer;
DROP FUNCTION IF EXISTS teevend.add_events(text, bigint, bigint[], bigint[], text[], text[], text[], integer[], integer[], integer[], integer[], integer[], integer[], integer[], text[], text[]);
