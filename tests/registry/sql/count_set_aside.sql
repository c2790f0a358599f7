-- The number of items set aside.
SELECT count(*) FROM teevend.set_aside
