-- A function an earlier init made, which no station runs any more.
CREATE FUNCTION teevend.unclaim(p_ticket text, p_station text) RETURNS boolean LANGUAGE sql AS
  'SELECT true'
