-- What a station's login needs, given by `teevend-registry init --role` to
-- :"station" (psql's form: the role as a quoted name), and then checked:
-- the functions a station runs (with their argument types) and what it
-- reads. Every other function of the schema is its owner's alone.
-- One GRANT a line.
GRANT USAGE ON SCHEMA teevend TO :"station";
GRANT EXECUTE ON FUNCTION teevend.keyed(text, text) TO :"station";
GRANT EXECUTE ON FUNCTION teevend.touch(text) TO :"station";
GRANT EXECUTE ON FUNCTION teevend.claim(text, text, bigint, integer, boolean, bigint) TO :"station";
GRANT EXECUTE ON FUNCTION teevend.withdraw(text, text, bigint) TO :"station";
GRANT EXECUTE ON FUNCTION teevend.deliver_claim(text, text, bigint, integer, bigint) TO :"station";
GRANT EXECUTE ON FUNCTION teevend.reconcile(text, bigint, bigint, text[]) TO :"station";
GRANT EXECUTE ON FUNCTION teevend.double_uses_untold(text) TO :"station";
GRANT EXECUTE ON FUNCTION teevend.double_use_told(text, text, text, bigint, boolean) TO :"station";
GRANT EXECUTE ON FUNCTION teevend.double_use_told(text, text, text, bigint) TO :"station";
GRANT EXECUTE ON FUNCTION teevend.set_aside(text, text, text, text) TO :"station";
GRANT EXECUTE ON FUNCTION teevend.add_events(text, bigint, bigint[], bigint[], text[], text[], text[], integer[], integer[], integer[], integer[], integer[], integer[], integer[], text[], text[], integer[]) TO :"station";
GRANT EXECUTE ON FUNCTION teevend.draw(text, text, bigint, text) TO :"station";
GRANT EXECUTE ON FUNCTION teevend.end_draw(text, text, integer) TO :"station";
GRANT EXECUTE ON FUNCTION teevend.deliver_draw(text, text, bigint, text, integer) TO :"station";
GRANT SELECT ON teevend.stations, teevend.station_claims, teevend.double_uses, teevend.set_aside, teevend.not_dispensed TO :"station";
