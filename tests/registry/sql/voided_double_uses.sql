-- The tickets of the voided double uses, in byte order, separated by "|".
SELECT string_agg(ticket, '|' ORDER BY ticket COLLATE "C") FROM teevend.double_uses WHERE voided
