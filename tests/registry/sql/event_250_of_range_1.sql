-- The event 250 of range-1's kind, token, balls asked and hopper.
SELECT concat_ws(',', kind, coalesce(token, '-'), coalesce(asked, -1), hopper)
FROM teevend.events
WHERE station = 'range-1' AND id = 250
