-- An item set aside: its station, the item and why.
SELECT station || ': ' || item || ': ' || reason FROM teevend.set_aside
