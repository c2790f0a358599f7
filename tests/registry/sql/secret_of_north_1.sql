-- The login north-1's SCRAM secret.
SELECT rolpassword FROM pg_authid WHERE rolname = 'north-1'
