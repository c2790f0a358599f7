-- The issued tickets, in order.
SELECT ticket FROM teevend.issued ORDER BY ticket
