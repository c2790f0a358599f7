-- The role :"role" given the password :'password' (the test's own).
ALTER ROLE :"role" PASSWORD :'password'
