-- An item set aside: its station and kind.
SELECT station || ' ' || kind FROM teevend.set_aside
