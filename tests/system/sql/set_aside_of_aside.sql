-- What is set aside for the station aside, as "kind item".
SELECT string_agg(kind || ' ' || item, ', ' ORDER BY kind)
FROM teevend.set_aside
WHERE station = 'aside'
