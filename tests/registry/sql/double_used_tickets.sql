-- The tickets used twice, in byte order, separated by "|".
SELECT string_agg(ticket, '|' ORDER BY ticket COLLATE "C") FROM teevend.double_uses
