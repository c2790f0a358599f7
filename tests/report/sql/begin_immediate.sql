-- A transaction begun that writes at once.
BEGIN IMMEDIATE
