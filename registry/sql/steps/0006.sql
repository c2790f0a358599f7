-- a double use that a claim taken back undid (its holder never
-- dispensed the ticket) is kept, void, until both sides that were told
-- of it are told it is void; the stations learn it by a new column.

ALTER TABLE teevend.double_uses ADD COLUMN voided boolean NOT NULL DEFAULT false;
DROP FUNCTION IF EXISTS teevend.double_uses_untold(text);
