-- An offline draw in another login's name.
SELECT * FROM teevend.deliver_draw('BBBBCCCCDDDDFFFF', 'north', 1766000000000, '5-2', 3)
