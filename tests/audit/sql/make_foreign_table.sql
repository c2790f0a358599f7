-- A table of another program's.
CREATE TABLE invoices (n INTEGER)
