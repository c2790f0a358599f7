-- An offline draw of five balls, more than a draw gives.
SELECT * FROM teevend.deliver_draw('BBBBCCCCDDDDFFFF', 'range-1', 1766000000000, '5-3', 5)
