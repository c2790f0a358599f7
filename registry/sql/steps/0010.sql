-- A claim's row keeps its checks in the types of its columns. A table's
-- CHECK constraints are read and planned again by every statement that
-- writes the table, which on the way of every scan cost about as much as
-- the rest of the insert; a domain's checks are planned once a server
-- session, and check the same.
--
-- The domains are made without their checks first, so that changing the
-- columns' types is no rewrite of the table; adding each check afterwards
-- reads the table once, to prove every row already holds to it.
CREATE DOMAIN teevend.claim_ticket AS text;
CREATE DOMAIN teevend.station_name AS text;
CREATE DOMAIN teevend.claim_balls AS integer;
CREATE DOMAIN teevend.claim_state AS text;
-- The views over the claims name their columns' types: made again, as
-- they were, with the rights that were given on them.
DO $$
DECLARE
  v_grants text[];
  v_grant text;
BEGIN
  SELECT coalesce(array_agg(format('GRANT %s ON teevend.%I TO %s', a.privilege_type, c.relname,
                                   CASE WHEN a.grantee = 0 THEN 'PUBLIC'
                                        ELSE quote_ident(pg_get_userbyid(a.grantee)) END)),
                  '{}')
  INTO v_grants
  FROM pg_class c CROSS JOIN LATERAL aclexplode(c.relacl) a
  WHERE c.oid IN ('teevend.station_claims'::regclass, 'teevend.not_dispensed'::regclass)
    AND a.grantee <> c.relowner;
  DROP VIEW teevend.station_claims;
  DROP VIEW teevend.not_dispensed;
  ALTER TABLE teevend.claims
    DROP CONSTRAINT claims_ticket_check,
    DROP CONSTRAINT claims_station_check,
    DROP CONSTRAINT claims_balls_check,
    DROP CONSTRAINT claims_state_check,
    ALTER COLUMN ticket TYPE teevend.claim_ticket,
    ALTER COLUMN station TYPE teevend.station_name,
    ALTER COLUMN balls TYPE teevend.claim_balls,
    ALTER COLUMN state TYPE teevend.claim_state;
  ALTER DOMAIN teevend.claim_ticket ADD CONSTRAINT claim_ticket_check
    CHECK (char_length(VALUE) BETWEEN 1 AND 99);
  ALTER DOMAIN teevend.station_name ADD CONSTRAINT station_name_check
    CHECK (VALUE ~ '^[A-Za-z0-9._-]{1,32}$');
  ALTER DOMAIN teevend.claim_balls ADD CONSTRAINT claim_balls_check
    CHECK (VALUE BETWEEN 0 AND 9);
  ALTER DOMAIN teevend.claim_state ADD CONSTRAINT claim_state_check
    CHECK (VALUE IN ('open', 'dispensed', 'not_dispensed'));
  CREATE VIEW teevend.not_dispensed AS
    SELECT c.station::text AS station, c.ticket::text AS ticket, c.claimed_at,
           c.balls::integer AS balls
    FROM teevend.claims c
    WHERE c.state = 'not_dispensed'
    UNION ALL
    SELECT a.station, a.ticket, a.claimed_at, a.claim_balls FROM teevend.archive a
    WHERE a.state = 'not_dispensed';
  CREATE VIEW teevend.station_claims AS
    WITH counted AS (
      SELECT x.station, count(*) AS claims, max(x.recorded_at) AS last_claim
      FROM (SELECT c.station::text AS station, c.recorded_at FROM teevend.claims c
            UNION ALL
            SELECT a.station, a.recorded_at FROM teevend.archive a
            WHERE a.station IS NOT NULL) AS x
      GROUP BY x.station)
    SELECT s.name, greatest(s.last_contact, n.last_claim) AS last_contact,
           coalesce(n.claims, 0) AS claims
    FROM teevend.stations s LEFT JOIN counted n ON n.station = s.name;
  FOREACH v_grant IN ARRAY v_grants LOOP
    EXECUTE v_grant;
  END LOOP;
END
$$;
-- The ledger's rows keep their rules the same way: their kind and a draw's
-- reference in domains, and the rules that tie a row's columns together
-- in one function of the row's values, whose expression the server keeps
-- planned for the session (written out in CHECK constraints, it was
-- planned again by every insert). The function reads nothing but its
-- arguments; the ledger's writers call it under their own search path.
CREATE DOMAIN teevend.ledger_kind AS text;
CREATE DOMAIN teevend.draw_ref AS text;
CREATE FUNCTION teevend.ledger_row_holds(p_kind text, p_balls integer, p_station text,
  p_ref text, p_draw_id bigint)
RETURNS boolean LANGUAGE plpgsql IMMUTABLE
AS $$
BEGIN
  RETURN CASE WHEN p_kind IN ('issued', 'topped_up', 'moved_in') THEN p_balls >= 0
              WHEN p_kind = 'credited_back' THEN p_balls > 0
              WHEN p_kind IN ('drawn', 'drawn_offline') THEN p_balls < 0
              ELSE p_balls <= 0 END
    -- a draw's and a credit back's station, a draw's reference, a credit
    -- back's draw: each there exactly when the kind has it
    AND (p_kind IN ('drawn', 'drawn_offline', 'credited_back')) = (p_station IS NOT NULL)
    AND (p_kind IN ('drawn', 'drawn_offline')) = (p_ref IS NOT NULL)
    AND (p_kind = 'credited_back') = (p_draw_id IS NOT NULL);
END
$$;
ALTER TABLE teevend.card_ledger
  DROP CONSTRAINT card_ledger_kind_check,
  DROP CONSTRAINT card_ledger_ref_check,
  DROP CONSTRAINT card_ledger_check,
  DROP CONSTRAINT card_ledger_check1,
  DROP CONSTRAINT card_ledger_check2,
  DROP CONSTRAINT card_ledger_check3,
  ALTER COLUMN kind TYPE teevend.ledger_kind,
  ALTER COLUMN ref TYPE teevend.draw_ref,
  ADD CONSTRAINT card_ledger_row_holds
    CHECK (teevend.ledger_row_holds(kind, balls, station, ref, draw_id));
ALTER DOMAIN teevend.ledger_kind ADD CONSTRAINT ledger_kind_check
  CHECK (VALUE IN ('issued', 'topped_up', 'drawn', 'drawn_offline', 'credited_back', 'voided',
                   'moved_in', 'moved_out'));
ALTER DOMAIN teevend.draw_ref ADD CONSTRAINT draw_ref_check
  CHECK (VALUE ~ '^[0-9]{1,20}-[0-9]{1,20}$');
-- A card's own checks, which every draw's update of its balance made ready
-- again, the same way.
CREATE DOMAIN teevend.ball_card AS text;
CREATE DOMAIN teevend.card_draw AS integer;
ALTER TABLE teevend.cards
  DROP CONSTRAINT cards_card_check,
  DROP CONSTRAINT cards_draw_check,
  ALTER COLUMN card TYPE teevend.ball_card,
  ALTER COLUMN draw TYPE teevend.card_draw;
ALTER DOMAIN teevend.ball_card ADD CONSTRAINT ball_card_check
  CHECK (VALUE ~ '^[BCDEFGHJKLNPRSTUVX]{16}$');
ALTER DOMAIN teevend.card_draw ADD CONSTRAINT card_draw_check CHECK (VALUE BETWEEN 1 AND 4);
-- The range's rule for tickets (`issued` of the settings) on every
-- station's row too, where a claim reads it in the row it reads anyway
-- instead of looking in the settings at every scan. A change of the
-- settings writes it on every row; a new station's row takes it as it is
-- added, the settings' row share-locked so that a change under way is
-- waited for, and its rows then seen by the change.
ALTER TABLE teevend.stations ADD COLUMN issued_required boolean NOT NULL DEFAULT false;
CREATE FUNCTION teevend.settings_rule_to_stations() RETURNS trigger LANGUAGE plpgsql
SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  v_required boolean := EXISTS (SELECT 1 FROM teevend.settings g
                                WHERE g.key = 'issued' AND g.value = 'required');
BEGIN
  UPDATE teevend.stations s SET issued_required = v_required
  WHERE s.issued_required IS DISTINCT FROM v_required;
  RETURN NULL;
END $$;
CREATE FUNCTION teevend.stations_take_the_rule() RETURNS trigger LANGUAGE plpgsql
SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  PERFORM FROM teevend.settings g WHERE g.key = 'issued' FOR SHARE;
  NEW.issued_required := EXISTS (SELECT 1 FROM teevend.settings g
                                 WHERE g.key = 'issued' AND g.value = 'required');
  RETURN NEW;
END $$;
CREATE TRIGGER settings_rule_to_stations
  AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON teevend.settings
  FOR EACH STATEMENT EXECUTE FUNCTION teevend.settings_rule_to_stations();
CREATE TRIGGER stations_take_the_rule BEFORE INSERT OR UPDATE OF issued_required
  ON teevend.stations FOR EACH ROW EXECUTE FUNCTION teevend.stations_take_the_rule();
UPDATE teevend.stations SET issued_required = EXISTS (
  SELECT 1 FROM teevend.settings g WHERE g.key = 'issued' AND g.value = 'required');
