-- A draw in another login's name.
SELECT * FROM teevend.draw('BBBBCCCCDDDDFFFF', 'north', 1766000000000, '5-2')
