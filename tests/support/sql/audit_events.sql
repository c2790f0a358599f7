-- Every event of TEEVEND.DB, each column, in the order written.
SELECT id, at, day, kind, token, asked, released, hopper1, hopper2, hopper3, hopper4, hopper,
  outcome, detail
FROM events
ORDER BY id
