-- Every item set aside, as "station:kind:number", in the items' order.
SELECT string_agg(station || ':' || kind || ':' || split_part(item, ' ', 2), ' ' ORDER BY item)
FROM teevend.set_aside
