-- The SCRAM secret the server keeps for the role $1.
SELECT rolpassword FROM pg_authid WHERE rolname = $1
