-- The stations' right to run that earlier function.
GRANT EXECUTE ON FUNCTION teevend.unclaim(text, text) TO station
