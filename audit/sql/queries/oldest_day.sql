SELECT min(day) FROM events
