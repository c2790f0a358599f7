-- PostgreSQL lets everyone (PUBLIC) run a new function. The owner's
-- functions are its own alone, but for those grants.sql gives: also a
-- function made later (its default, for the functions of the role that
-- runs init in this database), and every function of the schema now.
ALTER DEFAULT PRIVILEGES REVOKE EXECUTE ON FUNCTIONS FROM PUBLIC;
REVOKE ALL ON ALL FUNCTIONS IN SCHEMA teevend FROM PUBLIC;
