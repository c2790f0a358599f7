-- The double uses deleted.
DELETE FROM teevend.double_uses
