-- A registry of version 3, as its init left it, one statement each: version 4's table,
-- indexes, trigger and view taken away, version 5's column, table and index, and version 6's
-- column and function, version 7's columns, version 8's tables, version 9's view, and the
-- column and index it took away given back.
DROP TRIGGER settings_rule_to_stations ON teevend.settings;
DROP TRIGGER stations_take_the_rule ON teevend.stations;
DROP FUNCTION teevend.stations_take_the_rule(), teevend.settings_rule_to_stations();
ALTER TABLE teevend.stations DROP COLUMN issued_required;
DROP VIEW teevend.station_claims;
DROP VIEW teevend.not_dispensed;
ALTER TABLE teevend.claims ALTER COLUMN ticket TYPE text, ALTER COLUMN station TYPE text,
  ALTER COLUMN balls TYPE integer, ALTER COLUMN state TYPE text,
  ADD CONSTRAINT claims_ticket_check CHECK (char_length(ticket) BETWEEN 1 AND 99),
  ADD CONSTRAINT claims_station_check CHECK (station ~ '^[A-Za-z0-9._-]{1,32}$'),
  ADD CONSTRAINT claims_balls_check CHECK (balls BETWEEN 0 AND 9),
  ADD CONSTRAINT claims_state_check CHECK (state IN ('open', 'dispensed', 'not_dispensed'));
DROP DOMAIN teevend.claim_ticket, teevend.station_name, teevend.claim_balls, teevend.claim_state;
ALTER TABLE teevend.stations ADD COLUMN claims bigint NOT NULL DEFAULT 0;
CREATE INDEX claims_by_station ON teevend.claims (station, claimed_at);
DROP TABLE teevend.card_draw_ends;
DROP TABLE teevend.card_ledger;
DROP TABLE teevend.cards;
DROP TABLE teevend.card_ledger_folded;
DROP FUNCTION teevend.card_ledger_kept();
DROP FUNCTION teevend.ledger_row_holds(text, integer, text, text, bigint);
DROP DOMAIN teevend.ledger_kind, teevend.draw_ref, teevend.ball_card, teevend.card_draw;
DROP FUNCTION teevend.double_uses_untold(text);
CREATE FUNCTION teevend.double_uses_untold(p_station text) RETURNS TABLE (ticket text,
  station text, claimed_at_ms bigint, other_station text, other_at_ms bigint) LANGUAGE sql
  AS 'SELECT NULL::text, NULL::text, NULL::bigint, NULL::text, NULL::bigint';
ALTER TABLE teevend.double_uses DROP COLUMN voided;
ALTER TABLE teevend.stations DROP COLUMN retired_at;
ALTER TABLE teevend.issued DROP COLUMN voided_at;
ALTER TABLE teevend.stations DROP COLUMN key_hash;
DROP TABLE teevend.records;
DROP INDEX teevend.set_aside_by_station;
CREATE OR REPLACE VIEW teevend.not_dispensed AS
  SELECT c.station, c.ticket, c.claimed_at, c.balls FROM teevend.claims c
  WHERE c.state = 'not_dispensed';
DROP TRIGGER issued_not_archived ON teevend.issued;
DROP FUNCTION teevend.issued_not_archived();
DROP TABLE teevend.archive;
DROP INDEX teevend.events_by_at;
DROP INDEX teevend.issued_by_valid_until;
UPDATE teevend.schema_version SET version = 3;
