-- The registry's owner, made with each server: the role :"owner", which makes
-- the station roles.
CREATE ROLE :"owner" LOGIN CREATEROLE
