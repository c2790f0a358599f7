-- The same day figures as a station's own record gives, per station and
-- day, of the registry's copy of every station's events.
SELECT station, day,
{{day_figures}}FROM teevend.events WHERE day BETWEEN $1 AND $2 GROUP BY station, day
