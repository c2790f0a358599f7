-- The number of stations that drew on a card and of their draws.
SELECT count(DISTINCT station) || ' ' || count(*) FROM teevend.card_ledger WHERE kind = 'drawn'
