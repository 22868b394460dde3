#pragma once
// How a report query picks its rows by time. Three forms:
//  - day mode: the stored local calendar date of a row against date(?);
//  - instant mode: a half-open window [from, to) on a row's arrival time,
//    from instantWindow; a zero start (Time{}) means no start;
//  - the creation window: [from, to) on created_at, both bounds always bound.
// Both sides of every instant comparison pass through datetime(), so RFC 3339
// text with an offset and SQLite's own date-time text compare as UTC, to the
// second. Pure functions, safe from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/time.h"

namespace cv::reports {

// Both bounds in UTC as "YYYY-MM-DD HH:MM:SS" (a fraction of a second is
// dropped); the zero instant Time{} prints as "0001-01-01 00:00:00".
std::pair<std::string, std::string> windowArgs(Time from, Time to);

struct InstantWindow {
  std::string condition;          // placed after the caller's fixed conditions with AND
  std::vector<std::string> args;  // bound at that point, in order
};
// The instant-mode condition on a column expression; only the upper bound
// when from is the zero instant.
InstantWindow instantWindow(std::string_view expr, Time from, Time to);

// The sales a creation window [from, to) counts, over alias (the bare
// columns for ""): its completed sales, and those completed in it and
// voided only after it, whose void the window that holds it takes off as
// money given back (countedVoidedEarlier, none for a window without a
// start: the sales completed before it and voided in it). A sale's void
// time is COALESCE(voided_at, created_at).
InstantWindow createdSalesCounted(Time from, Time to, std::string_view alias = "s");
std::optional<InstantWindow> createdSalesVoidedEarlier(Time from, Time to, std::string_view alias = "s");

// COALESCE(a.recorded_at, a.completed_at, a.created_at): when a sale counts
// in instant mode. Written exactly so that idx_sales_status_recorded_dt
// serves the window; an empty alias gives the bare columns.
std::string saleArrivalCol(std::string_view alias = {});
// COALESCE(a.received_at, a.created_at): when a journaled event counts.
std::string eventArrivalCol(std::string_view alias = {});

// The start of the business day (setting "reports.business_day_start").
struct BusinessDayStart {
  int hours = 0;
  int minutes = 0;
  bool operator==(const BusinessDayStart&) const = default;
};
// "HH:MM" from 00:00 to 23:59 with two digits each; anything else (unset, a
// one-digit hour, 24:00) is midnight.
BusinessDayStart ParseBusinessDayStart(std::string_view text);
// The two modifiers that follow 'localtime' to shift a moment into its
// business day: "-4 hours", "-30 minutes" for 04:30.
std::pair<std::string, std::string> businessDayModifiers(BusinessDayStart start);

}  // namespace cv::reports
