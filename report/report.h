// The report's loading: the figures of each day and the list of what to
// make good (report_data.h), of the station's record (read_report and
// station_today, from the event store) or of every station of a shared
// registry (read_range_report, whose questions registry/range_answers.h
// asks), in one snapshot each, so that the figures and the list agree even
// while stations write. The pictures are drawn from
// those figures alone (report_render.h).
//
// Both sources give the same figures from the same columns: the day
// figures' aggregates and the condition of what is to be made good are
// written once (audit/sql/parts/: day_figures.sql, make_good.sql, in SQL
// that SQLite and PostgreSQL both read) and only the table, the grouping by
// station and the parameters' spelling differ. Left apart: the range's list
// joins the registry's claims (a claim never dispensed asks for its balls),
// and the dates are checked in C++ rather than by either database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audit/event_store.h"
#include "audit/report_data.h"
#include "platform/pg.h"
#include "platform/status.h"
#include "registry/range_answers.h"
#include "report/report_render.h"

namespace teevend {

// The days a range report asks for, as the command line gave them (each
// optional, as for report_range), and the Unix time in milliseconds it runs
// at (also the time an issued ticket unused is expired or waiting by): each station's days end by
// default at its own today, in the zone of its latest event that has its UTC offset (without one,
// this machine's); the report's own first and last days take in every station's.
struct RangeAsked {
  std::optional<std::string> from, to;
  std::int64_t now_ms = 0;
};

// Reads the range report of the days `asked` from the shared registry on
// `conn`, in one read-only snapshot, each statement answering within
// `answer_ns`. A station is one of the registry's stations or one with
// events in the range; the times of what is to be made good and of the
// double uses are each station's. Refused when the connection's role may not
// read the events, not found when the registry has no schema, timed out when it
// did not answer in time, rejected (as report_range) for a station's days
// that make no range.
Status read_range_report(PgConnection& conn, const RangeAsked& asked, std::int64_t answer_ns,
                         RangeReport* out);

// The range report of the days `asked` from those answers. EPROTO for an
// answer it cannot read.
Status read_range_rows(const RangeRows& rows, const RangeAsked& asked, RangeReport* out);

}  // namespace teevend
