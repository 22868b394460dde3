#pragma once
// Which span of time a report screen counts: the business day (a trading day
// that may begin after midnight), the business date of a moment, the window a
// request selects with "days", "period" and "anchor", and the four preset
// chips of the reports page. Pure functions of the request, the clock and the
// business-day start text; malformed input falls back to a default, so none
// of them fails. Safe from any thread.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/time.h"

namespace cv::http {
class Request;
class Values;
}  // namespace cv::http

namespace cv::pages {

// The selected span: [Start, End) for every report query.
struct reportWindow {
  Time Start;
  Time End;
  std::string Label;   // message key of a calendar period; empty for a rolling window
  std::string Anchor;  // YYYY-MM-DD
  int Hour = 0;        // the business-day start
  int Minute = 0;
};

struct reportPreset {
  std::string Label;   // message key of the chip's caption
  std::string Period;  // "day", "week" or "month"
  std::string Anchor;  // YYYY-MM-DD
  bool Active = false;
};

// The report clock: now plus one second, so that a sale committed this
// second already counts.
Time reportNow();

// The local calendar date of t, "YYYY-MM-DD".
std::string localDateText(Time t);

// "HH:MM" from 00:00 to 23:59 as hour and minute; anything else is midnight.
std::pair<int, int> parseBusinessDayStart(std::string_view text);

// The business date of t in local time: its calendar date, or the day before
// when t lies before that date's business-day start; local midnight of it.
Time businessDateFor(Time t, int hour, int minute);

// "days" from 1 to 365; anything else 14 (out of range is not clamped).
int parseReportDays(const http::Request& r);
int parseReportDays(const http::Values& query);

// The request's window under the business-day start text.
reportWindow parseReportWindow(const http::Request& r, std::string_view business_day_start);
reportWindow parseReportWindow(const http::Values& query, std::string_view business_day_start);

// "period" when it is "day", "week", "month" or "year", else "".
std::string reportPeriodParam(const http::Request& r);
std::string reportPeriodParam(const http::Values& query);

// Today, yesterday, this week and this month, in that order, always around
// the current business date; Active marks the one whose window is exactly w.
std::vector<reportPreset> reportPresets(const http::Request& r, std::string_view business_day_start,
                                        const reportWindow& w);

// The query that makes a tab count the window of the page: "period" and
// "anchor" for a calendar period, else "days" ("period=week&anchor=2024-06-05").
std::string reportWindowQuery(std::string_view period, std::string_view anchor, int days);

}  // namespace cv::pages
