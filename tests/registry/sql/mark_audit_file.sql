-- Marks a TEEVEND.DB made by hand as the station's record (kAuditApplicationId, "TVDB").
PRAGMA application_id = 1414939714
