-- The station's record as it writes it: WAL, so that a report reads while
-- the station writes; synchronous FULL, a commit is on the disk when it
-- returns; a small cache, as the station only appends.
PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA cache_size=-128;
