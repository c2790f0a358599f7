-- That later function run.
SELECT teevend.later()
