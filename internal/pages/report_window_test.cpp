/*
 * Checks how a report request becomes a time window, with the clock pinned and the process zone
 * set to Berlin, so that expected values can be written as fixed timestamps. The tests are tables:
 * a loop feeds each row to the function under test and compares the outcome, building a bare GET
 * request where one is needed. Window and preset tests set both zone and clock before calling, the
 * business-date test just the zone, the text parsers neither. A window from parseReportWindow is
 * passed on to reportPresets, which marks the chip that matches it.
 */
#include "internal/pages/report_window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/reports/reports_fixture_test.h"
#include "platform/http/request.h"

namespace cv::pages {
namespace {

using reports::reportstest::At;
using reports::reportstest::ScopedTZ;

// Berlin changes its clocks, so calendar steps across 31 March and 27
// October 2024 show whether bounds keep their wall-clock time.
constexpr const char* kZone = "Europe/Berlin";
// A Wednesday.
constexpr const char* kNoon = "2024-06-05T12:00:00+02:00";

// Makes the request without a server or a socket. A request that cannot be built records a failure
// here and yields null, so callers assert the pointer before they dereference it.
std::unique_ptr<http::Request> Get(const std::string& query) {
  auto r = http::Request::New("GET", "/reports" + (query.empty() ? "" : "?" + query));
  EXPECT_TRUE(r) << query;
  return r ? std::move(*r) : nullptr;
}

TEST(ReportWindow, WindowsAndPresetsFollowTheQueryTheClockAndTheDayStart) {
  ScopedTZ tz(kZone);
  struct Case {
    const char* name;
    const char* now;
    const char* day_start;
    std::string query;
    const char* start;
    const char* end;
    const char* label;
    const char* anchor;
    int active;  // index of the active preset, -1 for none
  };
  // Rolling windows end at 12:00:01, the pinned noon plus the second of the report clock, and
  // start that many calendar days earlier: days=7 gives 29 May 12:00:01. Calendar periods are laid
  // around the anchor: Sunday 9 June goes back to Monday 3 June and ends on Monday 10 June. A bad
  // anchor falls back to the business date. With a day start of 06:00, a clock of 05:59:58 reads
  // 05:59:59 and still counts as 4 June, while 05:59:59 reads 06:00:00 and opens 5 June.
  const std::vector<Case> cases = {
      {"no query: the last 14 days up to the report clock", kNoon, "", "", "2024-05-22T12:00:01+02:00",
       "2024-06-05T12:00:01+02:00", "", "2024-06-05", -1},
      {"one day is the last 24 hours", kNoon, "", "days=1", "2024-06-04T12:00:01+02:00", "2024-06-05T12:00:01+02:00",
       "", "2024-06-05", -1},
      {"365 days stay 365", kNoon, "", "days=365", "2023-06-06T12:00:01+02:00", "2024-06-05T12:00:01+02:00", "",
       "2024-06-05", -1},
      {"0 days gives 14", kNoon, "", "days=0", "2024-05-22T12:00:01+02:00", "2024-06-05T12:00:01+02:00", "",
       "2024-06-05", -1},
      {"negative days give 14", kNoon, "", "days=-3", "2024-05-22T12:00:01+02:00", "2024-06-05T12:00:01+02:00", "",
       "2024-06-05", -1},
      {"366 is not clamped to 365", kNoon, "", "days=366", "2024-05-22T12:00:01+02:00", "2024-06-05T12:00:01+02:00",
       "", "2024-06-05", -1},
      {"words give 14", kNoon, "", "days=abc", "2024-05-22T12:00:01+02:00", "2024-06-05T12:00:01+02:00", "",
       "2024-06-05", -1},
      {"a trailing sign gives 14", kNoon, "", "days=7x", "2024-05-22T12:00:01+02:00", "2024-06-05T12:00:01+02:00", "",
       "2024-06-05", -1},
      {"the first of repeated days counts", kNoon, "", "days=7&days=30", "2024-05-29T12:00:01+02:00",
       "2024-06-05T12:00:01+02:00", "", "2024-06-05", -1},
      {"a day starts at the business-day start", kNoon, "06:00", "period=day&anchor=2024-05-10",
       "2024-05-10T06:00:00+02:00", "2024-05-11T06:00:00+02:00", "reports.period.day", "2024-05-10", -1},
      {"a Sunday belongs to the week begun six days before", kNoon, "", "period=week&anchor=2024-06-09",
       "2024-06-03T00:00:00+02:00", "2024-06-10T00:00:00+02:00", "reports.period.week", "2024-06-09", 2},
      {"a Monday begins its week", kNoon, "", "period=week&anchor=2024-06-03", "2024-06-03T00:00:00+02:00",
       "2024-06-10T00:00:00+02:00", "reports.period.week", "2024-06-03", 2},
      {"a leap month", kNoon, "06:00", "period=month&anchor=2024-02-29", "2024-02-01T06:00:00+01:00",
       "2024-03-01T06:00:00+01:00", "reports.period.month", "2024-02-29", -1},
      {"any day of this month marks this month", kNoon, "", "period=month&anchor=2024-06-20",
       "2024-06-01T00:00:00+02:00", "2024-07-01T00:00:00+02:00", "reports.period.month", "2024-06-20", 3},
      {"a year", kNoon, "06:00", "period=year&anchor=2023-07-15", "2023-01-01T06:00:00+01:00",
       "2024-01-01T06:00:00+01:00", "reports.period.year", "2023-07-15", -1},
      {"a day that does not exist is today's business day", kNoon, "", "period=day&anchor=2024-02-30",
       "2024-06-05T00:00:00+02:00", "2024-06-06T00:00:00+02:00", "reports.period.day", "2024-06-05", 0},
      {"a one-digit month is no anchor", kNoon, "", "period=day&anchor=2024-5-10", "2024-06-05T00:00:00+02:00",
       "2024-06-06T00:00:00+02:00", "reports.period.day", "2024-06-05", 0},
      {"yesterday by its date", kNoon, "", "period=day&anchor=2024-06-04", "2024-06-04T00:00:00+02:00",
       "2024-06-05T00:00:00+02:00", "reports.period.day", "2024-06-04", 1},
      {"a day of last month marks no chip", kNoon, "", "period=day&anchor=2024-05-20", "2024-05-20T00:00:00+02:00",
       "2024-05-21T00:00:00+02:00", "reports.period.day", "2024-05-20", -1},
      {"a capital letter makes the period rolling", kNoon, "", "period=Day&anchor=2024-05-10",
       "2024-05-22T12:00:01+02:00", "2024-06-05T12:00:01+02:00", "", "2024-05-10", -1},
      {"an unknown period keeps the days", kNoon, "", "period=quarter&days=7", "2024-05-29T12:00:01+02:00",
       "2024-06-05T12:00:01+02:00", "", "2024-06-05", -1},
      {"two seconds before the day start is still yesterday", "2024-06-05T05:59:58+02:00", "06:00", "period=day",
       "2024-06-04T06:00:00+02:00", "2024-06-05T06:00:00+02:00", "reports.period.day", "2024-06-04", 0},
      {"the report clock turns the day a second early", "2024-06-05T05:59:59+02:00", "06:00", "period=day",
       "2024-06-05T06:00:00+02:00", "2024-06-06T06:00:00+02:00", "reports.period.day", "2024-06-05", 0},
      {"the day of summer time lasts 23 hours", kNoon, "", "period=day&anchor=2024-03-31",
       "2024-03-31T00:00:00+01:00", "2024-04-01T00:00:00+02:00", "reports.period.day", "2024-03-31", -1},
      {"the day winter time comes back lasts 25 hours", kNoon, "01:00", "period=day&anchor=2024-10-27",
       "2024-10-27T01:00:00+02:00", "2024-10-28T01:00:00+01:00", "reports.period.day", "2024-10-27", -1},
      {"a rolling window across summer time keeps its wall-clock start", "2024-04-05T12:00:00+02:00", "", "days=7",
       "2024-03-29T12:00:01+01:00", "2024-04-05T12:00:01+02:00", "", "2024-04-05", -1},
      {"a one-digit hour is midnight", kNoon, "6:00", "period=day&anchor=2024-05-10", "2024-05-10T00:00:00+02:00",
       "2024-05-11T00:00:00+02:00", "reports.period.day", "2024-05-10", -1},
      {"hour 24 is midnight", kNoon, "24:00", "period=day&anchor=2024-05-10", "2024-05-10T00:00:00+02:00",
       "2024-05-11T00:00:00+02:00", "reports.period.day", "2024-05-10", -1},
      {"spaces around the start are midnight", kNoon, " 06:00", "period=day&anchor=2024-05-10",
       "2024-05-10T00:00:00+02:00", "2024-05-11T00:00:00+02:00", "reports.period.day", "2024-05-10", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The pin lives for one turn of the loop, so a case's time cannot leak into the next. It must
    // be in place before parsing, since the window is worked out from the clock.
    clock::ScopedPin pin(At(c.now));
    auto r = Get(c.query);
    ASSERT_TRUE(r);
    reportWindow w = parseReportWindow(*r, c.day_start);
    // Both sides are written in Berlin time, so a failure prints readable local times with their
    // offsets. On 31 March the bounds carry +01:00 and +02:00, which is why that day is 23 hours
    // long.
    EXPECT_EQ(FormatRFC3339Local(w.Start), FormatRFC3339Local(At(c.start)));
    EXPECT_EQ(FormatRFC3339Local(w.End), FormatRFC3339Local(At(c.end)));
    EXPECT_EQ(w.Label, c.label);
    EXPECT_EQ(w.Anchor, c.anchor);
    auto presets = reportPresets(*r, c.day_start, w);
    ASSERT_EQ(presets.size(), 4u);
    // Looks at all four chips, so a second active one fails too; with -1 no index matches and all
    // must be inactive.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(presets[i].Active, i == c.active) << presets[i].Label;
  }
}

TEST(ReportWindow, PresetsAlwaysOfferTodayYesterdayThisWeekAndThisMonth) {
  ScopedTZ tz(kZone);
  struct Case {
    const char* name;
    const char* now;
    const char* day_start;
    std::vector<std::string> anchors;
  };
  // The week and month chips carry the business date itself as anchor, not the Monday or the first
  // of the month. At 05:00 with a 06:00 start the business date is 4 June, so yesterday is 3 June.
  const std::vector<Case> cases = {
      {"around the business date, whatever the request shows", kNoon, "06:00",
       {"2024-06-05", "2024-06-04", "2024-06-05", "2024-06-05"}},
      {"before the day start the business date is yesterday's", "2024-06-05T05:00:00+02:00", "06:00",
       {"2024-06-04", "2024-06-03", "2024-06-04", "2024-06-04"}},
      {"yesterday of the first of March in a leap year", "2024-03-01T09:00:00+01:00", "",
       {"2024-03-01", "2024-02-29", "2024-03-01", "2024-03-01"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock::ScopedPin pin(At(c.now));
    // A year far from the pinned dates: an anchor taken from the request would show up as 2020,
    // and a whole year equals none of the chips' windows, so none may be active.
    auto r = Get("period=year&anchor=2020-01-01");
    ASSERT_TRUE(r);
    auto presets = reportPresets(*r, c.day_start, parseReportWindow(*r, c.day_start));
    ASSERT_EQ(presets.size(), 4u);
    const char* labels[] = {"reports.preset.today", "reports.preset.yesterday", "reports.preset.this_week",
                            "reports.preset.this_month"};
    const char* periods[] = {"day", "day", "week", "month"};
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(presets[i].Label, labels[i]);
      EXPECT_EQ(presets[i].Period, periods[i]);
      EXPECT_EQ(presets[i].Anchor, c.anchors[i]);
      EXPECT_FALSE(presets[i].Active);
    }
  }
}

TEST(ReportWindow, PeriodParamAndBusinessDayStart) {
  struct PeriodCase {
    const char* query;
    const char* period;
  };
  // The match is exact and case-sensitive, and of repeated values the first counts: year wins over
  // day.
  for (const auto& c : std::vector<PeriodCase>{{"period=week", "week"},
                                               {"period=year&period=day", "year"},
                                               {"period=Week", ""},
                                               {"period=quarter", ""},
                                               {"", ""}}) {
    auto r = Get(c.query);
    ASSERT_TRUE(r);
    EXPECT_EQ(reportPeriodParam(*r), c.period) << c.query;
  }
  struct StartCase {
    const char* text;
    int hour, minute;
  };
  // The whole text must fit HH:MM. A minute of 60, added seconds or a trailing space give 0 and 0,
  // the same pair as a real 00:00, so a caller cannot tell bad text from midnight. 00:30 shows
  // that a zero hour keeps its minutes.
  for (const auto& c : std::vector<StartCase>{{"06:00", 6, 0},
                                              {"23:59", 23, 59},
                                              {"00:30", 0, 30},
                                              {"12:60", 0, 0},
                                              {"06:00:00", 0, 0},
                                              {"06:00 ", 0, 0},
                                              {"", 0, 0}}) {
    EXPECT_EQ(parseBusinessDayStart(c.text), std::make_pair(c.hour, c.minute)) << c.text;
  }
}

TEST(ReportWindow, BusinessDateOfAMoment) {
  ScopedTZ tz(kZone);
  struct Case {
    const char* at;
    int hour, minute;
    const char* date;
  };
  // The day start itself belongs to the new day: 06:00:00 gives 5 June, one second earlier gives 4
  // June. The last case steps back over the change to summer time: 1 April 03:00 lies before
  // 04:00, so the date is 31 March, whose midnight was still at +01:00. Taking 24 hours from
  // midnight of 1 April would land on 30 March 23:00, so the step has to be a calendar day.
  for (const auto& c : std::vector<Case>{{"2024-06-05T05:59:59+02:00", 6, 0, "2024-06-04T00:00:00+02:00"},
                                         {"2024-06-05T06:00:00+02:00", 6, 0, "2024-06-05T00:00:00+02:00"},
                                         {"2024-03-01T01:00:00+01:00", 4, 30, "2024-02-29T00:00:00+01:00"},
                                         {"2024-04-01T03:00:00+02:00", 4, 0, "2024-03-31T00:00:00+01:00"}}) {
    EXPECT_EQ(FormatRFC3339Local(businessDateFor(At(c.at), c.hour, c.minute)), FormatRFC3339Local(At(c.date)))
        << c.at;
  }
}

}  // namespace
}  // namespace cv::pages
