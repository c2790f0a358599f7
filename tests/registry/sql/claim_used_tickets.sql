-- The claims of the used tickets, by range-9.
INSERT INTO teevend.claims (ticket, station, claimed_at, balls)
VALUES ('USEDTICKT2', 'range-9', now(), 2), ('OLDUSEDTK2', 'range-9', now(), 2)
