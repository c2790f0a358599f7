-- The server counts the calls of the functions of PL/pgSQL in the database :"db".
ALTER DATABASE :"db" SET track_functions = 'pl'
