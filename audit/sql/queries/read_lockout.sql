-- The service code's lock-out: kMetaServcodeWrong, kMetaServcodeLockedUntil.
SELECT key, value FROM meta WHERE key IN ('servcode_wrong', 'servcode_locked_until')
