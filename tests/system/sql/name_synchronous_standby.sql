-- The standby :'standby' named the primary's synchronous one.
ALTER SYSTEM SET synchronous_standby_names = :'standby'
