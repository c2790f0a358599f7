-- The event 249 of range-1, every column, separated by commas.
SELECT concat_ws(',', station, id, at, day, kind, token, asked, released, hopper1, hopper2, hopper3,
  hopper4, coalesce(hopper, -1), outcome, detail)
FROM teevend.events
WHERE station = 'range-1' AND id = 249
