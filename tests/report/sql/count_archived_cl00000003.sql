-- Whether CL00000003 is in the archive (1) or not (0).
SELECT count(*) FROM teevend.archive WHERE ticket = 'CL00000003'
