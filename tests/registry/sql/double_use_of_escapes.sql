-- A double use of a day ago of a ticket of terminal escapes, found at $1 (Unix ms).
INSERT INTO teevend.double_uses (ticket, station, claimed_at, other_station, other_at, found_at)
VALUES
  ('\x1b[2JESC01', 'range-2', teevend.ms_time($1), 'range-1', teevend.ms_time($1 - 1000), now() -
    interval '1 day')
