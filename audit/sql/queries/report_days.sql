-- A station's own day figures, per day.
SELECT day,
{{day_figures}}FROM events WHERE day BETWEEN ?1 AND ?2 GROUP BY day
