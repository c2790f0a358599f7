-- The claims table locked until the transaction ends: no claim is made meanwhile.
LOCK TABLE teevend.claims IN ACCESS EXCLUSIVE MODE
