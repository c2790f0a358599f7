-- A station's login :"role", before init gives it its GRANTs.
CREATE ROLE :"role" LOGIN
