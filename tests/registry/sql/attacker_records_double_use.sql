-- A station writing a double use itself.
SELECT teevend.record_double_use('HELDHERE01', 'range-1', now(), 'range-2', now())
