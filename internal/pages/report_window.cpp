/*
 * Turns the query fields period, anchor and days into the start and end instants of a report, with
 * calendar periods cut at the business-day start instead of midnight. A known period is worked out
 * on civil dates whose day or month may run out of range until localAt normalises them. Without
 * one, the window reaches back from now by a number of days. The presets are run through the same
 * parser as a user's query, and reportWindowQuery writes the fields that parser reads.
 */
#include "internal/pages/report_window.h"

#include <array>
#include <cstdio>
#include <optional>
#include <charconv>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/reports/windows.h"
#include "platform/http/request.h"
#include "platform/http/values.h"

namespace cv::pages {

namespace {

constexpr int kDefaultDays = 14;

struct civilDate {
  int year = 1970, month = 1, day = 1;
};

struct periodRule {
  std::string_view name;
  std::string_view label;
};
constexpr std::array<periodRule, 4> kPeriods{{{"day", "reports.period.day"},
                                              {"week", "reports.period.week"},
                                              {"month", "reports.period.month"},
                                              {"year", "reports.period.year"}}};

// The match is exact and case-sensitive. The pointer leads into a constant table, so it stays
// valid for the whole run.
const periodRule* findPeriod(std::string_view p) {
  for (const auto& rule : kPeriods) {
    if (rule.name == p) return &rule;
  }
  return nullptr;
}

// The local instant of a wall-clock time; fields out of range normalise, and
// mktime picks the offset in force on that date, so calendar steps keep
// their wall-clock time across a change of clocks.
Time localAt(int year, int month, int day, int hour, int minute, int second = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return ToTime(std::chrono::system_clock::from_time_t(std::mktime(&tm)));
}

civilDate localCivilDate(Time t) {
  CivilTime c = Civil(t, LocalOffsetSeconds(t));
  return {c.year, c.month, c.day};
}

// "YYYY-MM-DD" naming a day that exists, from year 1.
std::optional<civilDate> parseDate(std::string_view s) {
  auto ymd = ParseDate(s);
  if (!ymd || static_cast<int>(ymd->year()) < 1) return std::nullopt;
  return civilDate{static_cast<int>(ymd->year()), static_cast<int>(static_cast<unsigned>(ymd->month())),
                   static_cast<int>(static_cast<unsigned>(ymd->day()))};
}

std::string formatDate(const civilDate& d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
  return buf;
}

// Monday 1 to Sunday 7.
int isoWeekday(const civilDate& d) {
  auto days = std::chrono::sys_days(std::chrono::year(d.year) / d.month / d.day);
  unsigned wd = std::chrono::weekday(days).iso_encoding();
  return static_cast<int>(wd);
}

civilDate currentBusinessDate(int hour, int minute) {
  return localCivilDate(businessDateFor(reportNow(), hour, minute));
}

}  // namespace

// Runs one second ahead of the clock. The current business date uses it as well, so with a 04:00
// start the new day begins when the clock reads 03:59:59.
Time reportNow() { return clock::Now() + std::chrono::seconds(1); }

std::string localDateText(Time t) {
  CivilTime c = Civil(t, LocalOffsetSeconds(t));
  return fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
}

std::pair<int, int> parseBusinessDayStart(std::string_view text) {
  auto s = reports::ParseBusinessDayStart(text);
  return {s.hours, s.minutes};
}

Time businessDateFor(Time t, int hour, int minute) {
  civilDate d = localCivilDate(t);
  // Before the start time the moment still belongs to the day before. With a 04:00 start, 02:30 on
  // 1 March gives day 0 of March, which normalises to the last day of February.
  if (t < localAt(d.year, d.month, d.day, hour, minute)) return localAt(d.year, d.month, d.day - 1, 0, 0);
  return localAt(d.year, d.month, d.day, 0, 0);
}

int parseReportDays(const http::Values& query) {
  std::string_view s = query.Get("days");
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number from 1 to 365. "30d", "0", "366" and an overflowing number all
  // fall back to 14 days.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < 1 || v > 365) return kDefaultDays;
  return v;
}
int parseReportDays(const http::Request& r) { return parseReportDays(r.query()); }

std::string reportPeriodParam(const http::Values& query) {
  const periodRule* rule = findPeriod(query.Get("period"));
  return rule ? std::string(rule->name) : std::string();
}
std::string reportPeriodParam(const http::Request& r) { return reportPeriodParam(r.query()); }

reportWindow parseReportWindow(const http::Values& query, std::string_view business_day_start) {
  auto [hour, minute] = parseBusinessDayStart(business_day_start);
  civilDate anchor = currentBusinessDate(hour, minute);
  // A missing or impossible date leaves the anchor at the current business date.
  if (auto given = parseDate(query.Get("anchor"))) anchor = *given;

  reportWindow w;
  w.Anchor = formatDate(anchor);
  w.Hour = hour;
  w.Minute = minute;
  const periodRule* rule = findPeriod(query.Get("period"));
  if (!rule) {
    w.End = reportNow();
    CivilTime c = Civil(w.End, LocalOffsetSeconds(w.End));
    // Steps back in calendar days, not blocks of 24 hours, so the wall-clock time is kept: 15
    // March 10:20:30 less 14 days is 1 March 10:20:30. The fraction is added afterwards because
    // mktime works in whole seconds.
    w.Start = localAt(c.year, c.month, c.day - parseReportDays(query), c.hour, c.minute, c.second) +
              std::chrono::nanoseconds(c.nanos);
    return w;
  }
  w.Label = std::string(rule->label);
  civilDate from = anchor, to = anchor;
  if (rule->name == "day") {
    to.day += 1;
  } else if (rule->name == "week") {
    // For Sunday 1 March 2026 the weekday is 7, so from.day becomes -5, which is Monday 23
    // February, and to.day becomes 2, the Monday after.
    from.day -= isoWeekday(anchor) - 1;
    to.day = from.day + 7;
  } else if (rule->name == "month") {
    from.day = 1;
    // An anchor in December gives month 13, which normalises to January of the next year.
    to = {anchor.year, anchor.month + 1, 1};
  } else {
    from = {anchor.year, 1, 1};
    to = {anchor.year + 1, 1, 1};
  }
  w.Start = localAt(from.year, from.month, from.day, hour, minute);
  // The end is the start of the following period, so neighbouring windows meet without a gap.
  w.End = localAt(to.year, to.month, to.day, hour, minute);
  return w;
}
reportWindow parseReportWindow(const http::Request& r, std::string_view business_day_start) {
  return parseReportWindow(r.query(), business_day_start);
}

std::vector<reportPreset> reportPresets(const http::Request&, std::string_view business_day_start,
                                        const reportWindow& w) {
  auto [hour, minute] = parseBusinessDayStart(business_day_start);
  civilDate today = currentBusinessDate(hour, minute);
  // Noon keeps the step back clear of clock changes around midnight, and day 0 normalises to the
  // end of the previous month.
  civilDate yesterday = localCivilDate(localAt(today.year, today.month, today.day - 1, 12, 0));
  std::vector<reportPreset> presets{{"reports.preset.today", "day", formatDate(today)},
                                    {"reports.preset.yesterday", "day", formatDate(yesterday)},
                                    {"reports.preset.this_week", "week", formatDate(today)},
                                    {"reports.preset.this_month", "month", formatDate(today)}};
  for (auto& p : presets) {
    http::Values q;
    q.Set("period", p.Period);
    q.Set("anchor", p.Anchor);
    reportWindow pw = parseReportWindow(q, business_day_start);
    // Instants are compared, not anchors, so a week anchored on another day of this week still
    // marks the preset active. A window of days has no label and matches no preset.
    p.Active = !w.Label.empty() && pw.Start == w.Start && pw.End == w.End;
  }
  return presets;
}

std::string reportWindowQuery(std::string_view period, std::string_view anchor, int days) {
  http::Values q;
  // A period takes precedence and days is then left out; without a period the anchor is dropped.
  if (!period.empty()) {
    q.Set("period", std::string(period));
    q.Set("anchor", std::string(anchor));
  } else {
    q.Set("days", std::to_string(days));
  }
  return q.Encode();
}

}  // namespace cv::pages
