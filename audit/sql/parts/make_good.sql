-- The condition that an event is to be made good, in a station's record
-- and in the registry's copy of its events alike: a request cut short (one
-- of ticket_honoured, test_card, digit_key that released fewer balls than
-- it could give: of 1 to 4 balls, fewer than it asked for; a record written
-- before that was known may call a whole request, or one of 5 to 9 balls,
-- all_out; a ball card's draw is credited back instead), or an event that
-- tells of balls owed or given twice, to be made good whatever else it
-- holds.
(kind IN ('ticket_honoured', 'test_card', 'digit_key') AND outcome IN ('stopped', 'all_out') AND asked BETWEEN 1 AND 4 AND released < asked)
OR kind IN ('claim_not_dispensed', 'request_lost', 'double_use', 'claim_refused', 'event_refused', 'ball_card_open')
