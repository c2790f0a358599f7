-- Every claim: ticket and station.
SELECT ticket, station FROM teevend.claims
