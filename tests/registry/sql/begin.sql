-- A transaction begun.
BEGIN
