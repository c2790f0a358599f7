-- The day figures of DayFigures after its day, in its order, as aggregates
-- over the columns of the events: of a station's record and of the
-- registry's copy of them alike (SQL both databases run); read by
-- day_figures_of. A request is of ticket_honoured, test_card, digit_key,
-- ball_card_drawn, ball_card_drawn_offline; the balls owed are those of a
-- request cut short (see make_good.sql).
count(*) FILTER (WHERE kind = 'ticket_honoured'),
count(*) FILTER (WHERE kind = 'ticket_used'),
count(*) FILTER (WHERE kind = 'test_card'),
count(*) FILTER (WHERE kind = 'digit_key'),
coalesce(sum(asked) FILTER (WHERE kind IN ('ticket_honoured', 'test_card', 'digit_key', 'ball_card_drawn', 'ball_card_drawn_offline')), 0),
coalesce(sum(released) FILTER (WHERE kind IN ('ticket_honoured', 'test_card', 'digit_key', 'ball_card_drawn', 'ball_card_drawn_offline')), 0),
coalesce(sum(hopper1) FILTER (WHERE kind IN ('ticket_honoured', 'test_card', 'digit_key', 'ball_card_drawn', 'ball_card_drawn_offline')), 0),
coalesce(sum(hopper2) FILTER (WHERE kind IN ('ticket_honoured', 'test_card', 'digit_key', 'ball_card_drawn', 'ball_card_drawn_offline')), 0),
coalesce(sum(hopper3) FILTER (WHERE kind IN ('ticket_honoured', 'test_card', 'digit_key', 'ball_card_drawn', 'ball_card_drawn_offline')), 0),
coalesce(sum(hopper4) FILTER (WHERE kind IN ('ticket_honoured', 'test_card', 'digit_key', 'ball_card_drawn', 'ball_card_drawn_offline')), 0),
count(*) FILTER (WHERE kind = 'hopper_timeout' AND hopper = 1),
count(*) FILTER (WHERE kind = 'hopper_timeout' AND hopper = 2),
count(*) FILTER (WHERE kind = 'hopper_timeout' AND hopper = 3),
count(*) FILTER (WHERE kind = 'hopper_timeout' AND hopper = 4),
coalesce(sum(asked - released) FILTER (WHERE kind IN ('ticket_honoured', 'test_card', 'digit_key') AND outcome IN ('stopped', 'all_out') AND asked BETWEEN 1 AND 4 AND released < asked), 0),
-- Added later, at the end: the scans refused for their form.
count(*) FILTER (WHERE kind = 'wrong_length'),
count(*) FILTER (WHERE kind = 'bad_characters'),
-- And later still: the scans of a ticket the range's owner voided.
count(*) FILTER (WHERE kind = 'ticket_voided')
