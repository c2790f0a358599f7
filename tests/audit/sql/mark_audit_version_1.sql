-- Marks a TEEVEND.DB made by hand as the station's record (kAuditApplicationId, "TVDB") of the
-- first version.
PRAGMA application_id = 1414939714;
PRAGMA user_version = 1;
