-- The issued rows of the tickets to void ($1, an array of codes), locked
-- first: a claim under way holds its ticket's row (see teevend.claim) and
-- is waited for; every statement after this one sees its claim.
SELECT i.ticket FROM teevend.issued i WHERE i.ticket = ANY ($1::text[])
FOR UPDATE
