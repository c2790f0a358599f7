-- $1 plus 1, a statement to prepare.
SELECT $1::integer + 1
