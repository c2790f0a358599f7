-- Every item set aside, as "kind:item".
SELECT string_agg(kind || ':' || item, ' ') FROM teevend.set_aside
