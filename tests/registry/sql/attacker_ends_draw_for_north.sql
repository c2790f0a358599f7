-- A draw's end in another login's name.
SELECT teevend.end_draw('north', '5-1', 0)
