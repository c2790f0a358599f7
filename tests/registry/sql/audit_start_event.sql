-- A start event in TEEVEND.DB.
INSERT INTO events(at, day, kind) VALUES (0, '2025-12-17', 'start')
