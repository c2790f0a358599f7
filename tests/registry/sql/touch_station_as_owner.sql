-- Station $1's row written (its last contact), as its worker's calls write it.
UPDATE teevend.stations SET last_contact = now() WHERE name = $1
