// Archived closes and their Z numbers.
#include <thread>

#include <gtest/gtest.h>

#include "internal/reports/reports_fixture_test.h"

namespace cv::reports {
namespace {

using reportstest::At;

// Runs ArchiveReport against a real database and reads the result back through the repository's
// own readers. The tests cover how numbers follow each other, which second close of a day is
// refused, what happens when threads archive at once, and which rows a prune leaves. Days are
// counted in the fixture's zone, Dubai at UTC+4. Archive without a time stamps the current moment
// and is exempt from the one-close-per-day rule, so tests of numbering alone can archive several
// 'eod' closes in a row.
class ReportArchiveTest : public reportstest::ReportsTest {
 protected:
  Result<bool> Archive(std::string kind, std::string period, Time at = Time{}) {
    return repo_.ArchiveReport(ctx_, DB(), kind, period, "R-1", "{}", "R-9", at);
  }
  // -1 is no possible Z number, so a missing row cannot pass for a match.
  int64_t Z(std::string_view kind, std::string_view period) {
    auto r = repo_.GetArchivedReport(ctx_, DB(), kind, period);
    EXPECT_TRUE(r && *r) << period;
    return r && *r ? (*r)->ZNumber : -1;
  }
};

TEST_F(ReportArchiveTest, FirstCloseAndTheRestoreFloor) {
  ASSERT_TRUE(Archive("eod", "p1", At("2026-03-01T20:00:00Z")).value());
  auto first = repo_.GetArchivedReport(ctx_, DB(), "eod", "p1").value();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ZNumber, 1);
  // The first close of a kind has no predecessor, and both previous fields are empty rather than
  // 0.
  EXPECT_FALSE(first->PrevZNumber);
  EXPECT_FALSE(first->PrevClosedAt);
  EXPECT_EQ(first->CreatedAt, "2026-03-01T20:00:00Z");
  EXPECT_EQ(first->FirstReceipt, "R-1");

  // Four more closes on separate days bring the highest archived number to 5.
  for (int d = 2; d <= 5; ++d) {
    ASSERT_TRUE(Archive("eod", "p" + std::to_string(d), At(fmt::format("2026-03-0{}T20:00:00Z", d))).value());
  }
  struct Case {
    std::string floor;
    int64_t want;
  };
  // A floor above the chain jumps it; one below it changes nothing.
  int day = 10;
  // Each close builds on the last: the greater of 5 and 120, plus one, is 121; then 121 beats 3
  // and gives 122. The text "junk" casts to 0 in SQLite and so acts as no floor, giving 123.
  for (const Case& c : {Case{"120", 121}, Case{"3", 122}, Case{"junk", 123}}) {
    Exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('restore.z_floor.eod', '" + c.floor + "')");
    std::string period = "q" + std::to_string(day);
    ASSERT_TRUE(Archive("eod", period, At(fmt::format("2026-03-{}T20:00:00Z", day++))).value());
    EXPECT_EQ(Z("eod", period), c.want) << c.floor;
  }
  auto jumped = repo_.GetArchivedReport(ctx_, DB(), "eod", "q10").value();
  EXPECT_EQ(jumped->PrevZNumber, 5) << "the archived maximum, not the floor";
  EXPECT_EQ(jumped->PrevClosedAt, "2026-03-05T20:00:00Z");
  // Another kind keeps a chain of its own.
  ASSERT_TRUE(Archive("x", "p1").value());
  // The floor is stored under the kind's own key, so the one set for 'eod' does not lift this
  // chain.
  EXPECT_EQ(Z("x", "p1"), 1);
}

// The second p1 meets the conflict on kind and period, which is reported as false and not as an
// error. Its number was computed but never stored, so p2 takes 2.
TEST_F(ReportArchiveTest, SamePeriodTwiceConsumesNoNumber) {
  ASSERT_TRUE(Archive("eod", "p1").value());
  auto again = Archive("eod", "p1");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  ASSERT_TRUE(Archive("eod", "p2").value());
  EXPECT_EQ(Z("eod", "p2"), 2);
  EXPECT_TRUE(repo_.HasArchivedReport(ctx_, DB(), "eod", "p2").value());
  EXPECT_FALSE(repo_.HasArchivedReport(ctx_, DB(), "eod", "p3").value());
}

// One second is taken off before the day is read: 20:00:00Z counts as 23:59:59 on the 14th and
// collides with the first close, while 20:00:01Z counts as midnight and opens the 15th.
TEST_F(ReportArchiveTest, OneCloseOfEachLocalDay) {
  // Dubai: 19:00Z is 23:00, 20:00Z local midnight, 20:00:01Z the new day.
  ASSERT_TRUE(Archive("eod", "a", At("2026-03-14T19:00:00Z")).value());
  EXPECT_FALSE(Archive("eod", "b", At("2026-03-14T20:00:00Z")).value()) << "midnight belongs to the day just ended";
  EXPECT_TRUE(Archive("eod", "c", At("2026-03-14T20:00:01Z")).value());
  EXPECT_EQ(Z("eod", "c"), 2);
  // Other kinds may close as often as they like.
  EXPECT_TRUE(Archive("x", "a", At("2026-03-14T19:00:00Z")).value());
  EXPECT_TRUE(Archive("x", "b", At("2026-03-14T19:30:00Z")).value());
}

// The blanks around 04:00 in the setting check that it is trimmed before it is parsed.
TEST_F(ReportArchiveTest, OneCloseOfEachBusinessDay) {
  // Trading until 04:00 belongs to the day before: closes in Dubai (UTC+4).
  Exec("INSERT INTO settings (key, value) VALUES ('reports.business_day_start', ' 04:00 ')");
  struct Case {
    std::string name, at;
    bool archived;
  } cases[] = {
      {"23:00 on the 14th", "2026-03-14T19:00:00Z", true},
      {"02:00 on the 15th is still the 14th's", "2026-03-14T22:00:00Z", false},
      {"04:00:00 exactly ends the 14th", "2026-03-15T00:00:00Z", false},
      {"04:00:01 is the 15th's", "2026-03-15T00:00:01Z", true},
      {"23:59 on the 15th", "2026-03-15T19:59:00Z", false},
  };
  // The cases share one archive and depend on their order: a refusal comes from the close archived
  // earlier for the same business day.
  for (const Case& c : cases) {
    auto r = Archive("eod", c.name, At(c.at));
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(*r, c.archived) << c.name;
  }
}

TEST_F(ReportArchiveTest, ConcurrentClosesGetConsecutiveNumbers) {
  std::vector<std::thread> threads;
  // Ints rather than vector<bool>, whose packed elements share memory, so that threads writing
  // neighbouring ones would race.
  std::vector<int> ok(8, 0);
  for (int i = 0; i < 8; ++i) {
    // i is captured by value, as the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      auto r = repo_.ArchiveReport(ctx_, DB(), "x", "p" + std::to_string(i), "", "{}", "", Time{});
      ok[i] = r && *r;
    });
  }
  // All threads must have ended before ok is read or goes out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(ok.begin(), ok.end(), 1), 8);
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT z_number) FROM report_archive WHERE kind = 'x'"), 8);
  // Eight different numbers that span 7 leave no room for a gap.
  EXPECT_EQ(Count("SELECT MAX(z_number) - MIN(z_number) FROM report_archive WHERE kind = 'x'"), 7);
}

TEST_F(ReportArchiveTest, PruneKeepsEachKindsNewestAndHighestZ) {
  ASSERT_TRUE(Archive("eod", "2010-01-01", At("2010-01-01T20:00:00Z")).value());
  ASSERT_TRUE(Archive("eod", "2011-01-01", At("2011-01-01T20:00:00Z")).value());
  ASSERT_TRUE(Archive("eod", "2012-01-01", At("2012-01-01T20:00:00Z")).value());
  // An older-dated row that carries the highest Z.
  Exec("UPDATE report_archive SET z_number = 99 WHERE period = '2010-01-01'");
  ASSERT_TRUE(Archive("x", "2009-01-01", At("2009-01-01T20:00:00Z")).value());
  // Of the four rows only 2011 goes: 2012 is the newest 'eod', 2010 now has the highest Z, and
  // 2009 is the only row of its kind.
  auto n = repo_.PruneReportArchiveOlderThan(ctx_, DB(), "2099-01-01");
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 1);
  auto left = repo_.ListArchivedReports(ctx_, DB(), 14).value();
  std::vector<std::string> periods;
  for (const auto& r : left) periods.push_back(r.Period);
  // The list runs by period downwards, across kinds.
  EXPECT_EQ(periods, (std::vector<std::string>{"2012-01-01", "2010-01-01", "2009-01-01"}));
  EXPECT_EQ(repo_.ReportArchiveCoverage(ctx_, DB()).value(),
            (reports::ReportArchiveCoverage{"2009-01-01", "2012-01-01", 3}));
}

TEST_F(ReportArchiveTest, ReadersAndTheirTimes) {
  // No close yet is an empty optional, not an error.
  EXPECT_FALSE(repo_.LatestArchivedAt(ctx_, DB(), "eod").value());
  EXPECT_EQ(repo_.ReportArchiveCoverage(ctx_, DB()).value(), (reports::ReportArchiveCoverage{"", "", 0}));
  ASSERT_TRUE(Archive("eod", "2026-03-14T00:00:00+04:00", At("2026-03-14T19:30:00Z")).value());
  EXPECT_EQ(repo_.LatestArchivedAt(ctx_, DB(), "eod").value(), At("2026-03-14T19:30:00Z"));
  // Created on the 14th local (23:30) though its period names another day.
  auto in = repo_.ArchivedReportsInRange(ctx_, DB(), "2026-03-14", "2026-03-14").value();
  ASSERT_EQ(in.size(), 1u);
  EXPECT_TRUE(repo_.ArchivedReportsInRange(ctx_, DB(), "2026-03-15", "2026-03-15").value().empty());
  // A stored time in another form is shown as stored, and fails the latest-close read.
  Exec("UPDATE report_archive SET created_at = 'yesterday'");
  // The same unreadable time has two outcomes: this reader passes the text on, while the
  // latest-close read has to fail because it returns a time.
  EXPECT_EQ(repo_.GetArchivedReport(ctx_, DB(), "eod", "2026-03-14T00:00:00+04:00").value()->CreatedAt, "yesterday");
  auto bad = repo_.LatestArchivedAt(ctx_, DB(), "eod");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("parse created_at \"yesterday\""), std::string::npos) << bad.error();
  // An unknown period is an empty optional within a successful result.
  EXPECT_FALSE(repo_.GetArchivedReport(ctx_, DB(), "eod", "nope").value());
}

}  // namespace
}  // namespace cv::reports
