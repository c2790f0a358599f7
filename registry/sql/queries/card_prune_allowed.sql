-- The ledger's trigger lets this transaction alone remove its rows.
SELECT set_config('teevend.card_prune', 'on', true)
