-- A station's contact written without its key.
SELECT teevend.contact('range-1', 1000)
