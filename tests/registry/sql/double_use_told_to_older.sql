-- The station older-1 told of OLDMARK001's double use, with its key $1.
SELECT teevend.double_use_told('older-1', 'OLDMARK001', 'older-1', $1)
