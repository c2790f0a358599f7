-- The claim of ticket $1 marked never dispensed, as the check of a
-- station's log at its start marks the claims of its earlier run.
UPDATE teevend.claims SET state = 'not_dispensed' WHERE ticket = $1
