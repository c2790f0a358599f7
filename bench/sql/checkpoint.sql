-- A WAL checkpoint, so that a run begins as a server at work would.
CHECKPOINT
