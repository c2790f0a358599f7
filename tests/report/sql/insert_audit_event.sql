-- An event in TEEVEND.DB, each column (?1 at to ?13 detail).
INSERT INTO events (at, day, kind, token, asked, released, hopper1, hopper2, hopper3, hopper4,
  hopper, outcome, detail)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)
