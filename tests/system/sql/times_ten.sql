-- $1 times 10, another statement to prepare.
SELECT $1::integer * 10
