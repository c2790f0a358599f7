-- The claims not dispensed, as "station:ticket:balls".
SELECT string_agg(station || ':' || ticket || ':' || balls, ' ') FROM teevend.not_dispensed
