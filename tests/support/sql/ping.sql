-- Any answer: the server (or pooler) takes statements.
SELECT 1
