-- Claims of a ticket of bytes outside ASCII and one with a backslash.
INSERT INTO teevend.claims (ticket, station, claimed_at, balls)
VALUES ('ÄBCDEFGH1', 'north', now(), 1), ('A\BCDEFGH1', 'north', now(), 1)
