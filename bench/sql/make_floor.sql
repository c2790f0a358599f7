-- The floor's table: the least a claim could write, a unique key.
CREATE TABLE floor_claims (ticket text PRIMARY KEY)
