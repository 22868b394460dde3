// The cloud's acknowledgement of archived reports: what is still to send, the
// one-time stamp, and the prunes that may only delete what the cloud holds.
#include <gtest/gtest.h>

#include "internal/reports/reports_fixture_test.h"

namespace cv::reports {
namespace {

using reportstest::At;

// One archive row as a test lays it down; created_at is SQLite's UTC text.
struct Row {
  std::string kind, period, created_at;
  // nullopt is stored as NULL, a row outside any Z chain that only its time can protect from a
  // prune.
  std::optional<int64_t> z;
  bool acked = false;
};

// Checks the acknowledgement cycle against rows written straight into the table. Lay bypasses
// ArchiveReport, so a test can combine times, Z numbers and stamps freely, such as a highest Z on
// a row that is not the newest. A test then calls the repository and compares what Left or the
// listing returns. Both helpers work on the fixture's database.
class ReportArchiveCloudTest : public reportstest::ReportsTest {
 protected:
  // Rows go in one by one in the given order, which fixes their rowid and thereby the order of
  // equal times. The id is built from kind and period, so tests can name a row as "eod:a".
  void Lay(const std::vector<Row>& rows) {
    for (const Row& r : rows) {
      Exec("INSERT INTO report_archive (id, kind, period, content_json, created_at, z_number, cloud_acked_at) "
           "VALUES (?, ?, ?, ?, ?, ?, ?)",
           r.kind + ":" + r.period, r.kind, r.period, "{\"to\":\"" + r.period + "\"}", r.created_at,
           r.z ? db::Value(*r.z) : db::Value(), r.acked ? db::Value("2026-01-01T00:00:00Z") : db::Value());
    }
  }
  // Reads in insertion order, so an expected list follows the order in which the case laid its
  // rows.
  std::vector<std::string> Left() {
    std::vector<std::string> out;
    auto rows = fx_->db().Query(ctx_, "SELECT kind || ':' || period FROM report_archive ORDER BY rowid");
    EXPECT_TRUE(rows);
    // EXPECT_TRUE does not stop the test, so the loop itself has to guard against a failed query.
    while (rows && rows->Next()) {
      std::string s;
      EXPECT_TRUE(rows->Scan(s));
      out.push_back(s);
    }
    return out;
  }
};

// Each case checks both the returned count and the exact survivors, because a right count could
// still hide the wrong row being deleted.
TEST_F(ReportArchiveCloudTest, PrunesDeleteOnlyAcknowledgedRowsAndKeepEachKindsAnchors) {
  enum class Op { kAcked, kAckedOlderThan, kAge };
  struct Case {
    std::string name;
    std::vector<Row> rows;
    Op op;
    // Not used by kAcked, which has no age limit.
    std::string cutoff;
    int64_t deleted;
    std::vector<std::string> left;
  };
  // In the case with two anchors, p2 stays for its Z of 9 and p4 for being newest, so p1 and p3
  // make the 2 deletions. Rows without a Z have just the one anchor, their newest row. Under the
  // cutoff 2016-05-01, the first row goes, the second stays by comparison of its period, and the
  // 2017 row is not old enough to go.
  const std::vector<Case> cases = {
      {"a lone acknowledged close is the newest and the highest Z",
       {{"eod", "p1", "2010-01-01 20:00:00", 1, true}}, Op::kAcked, "", 0, {"eod:p1"}},
      {"the same lone close under the age limit",
       {{"eod", "p1", "2010-01-01 20:00:00", 1, true}}, Op::kAckedOlderThan, "2099-01-01", 0, {"eod:p1"}},
      {"three acknowledged closes keep the last",
       {{"eod", "p1", "2010-01-01 20:00:00", 1, true},
        {"eod", "p2", "2010-01-02 20:00:00", 2, true},
        {"eod", "p3", "2010-01-03 20:00:00", 3, true}},
       Op::kAcked, "", 2, {"eod:p3"}},
      {"the newest and the highest Z are two rows: both stay",
       {{"eod", "p1", "2010-01-01 20:00:00", 1, true},
        {"eod", "p2", "2010-01-02 20:00:00", 9, true},
        {"eod", "p3", "2010-01-03 20:00:00", 2, true},
        {"eod", "p4", "2010-01-04 20:00:00", 3, true}},
       Op::kAcked, "", 2, {"eod:p2", "eod:p4"}},
      {"equal times: the later insert is the newest",
       {{"x", "a", "2010-01-01 20:00:00", std::nullopt, true},
        {"x", "b", "2010-01-01 20:00:00", std::nullopt, true}},
       Op::kAcked, "", 1, {"x:b"}},
      {"an unacknowledged close survives however old",
       {{"eod", "2001-01-01", "2001-01-01 20:00:00", 1, false},
        {"eod", "2002-01-01", "2002-01-01 20:00:00", 2, true},
        {"eod", "2003-01-01", "2003-01-01 20:00:00", 3, true}},
       Op::kAcked, "", 1, {"eod:2001-01-01", "eod:2003-01-01"}},
      {"the same under the age limit",
       {{"eod", "2001-01-01", "2001-01-01 20:00:00", 1, false},
        {"eod", "2002-01-01", "2002-01-01 20:00:00", 2, true},
        {"eod", "2003-01-01", "2003-01-01 20:00:00", 3, true}},
       Op::kAckedOlderThan, "2099-01-01", 1, {"eod:2001-01-01", "eod:2003-01-01"}},
      {"the age limit keeps the periods of the cut-off day",
       {{"eod", "2016-04-30T23:59:59+02:00", "2016-04-30 21:59:59", 1, true},
        {"eod", "2016-05-01T00:00:00+02:00", "2016-04-30 22:00:00", 2, true},
        {"eod", "2017-01-01T00:00:00+01:00", "2016-12-31 23:00:00", 3, true}},
       Op::kAckedOlderThan, "2016-05-01", 1, {"eod:2016-05-01T00:00:00+02:00", "eod:2017-01-01T00:00:00+01:00"}},
      {"each kind keeps its own anchors",
       {{"eod", "p1", "2010-01-01 20:00:00", 1, true},
        {"eod", "p2", "2010-01-02 20:00:00", 2, true},
        {"day_x", "p1", "2009-01-01 20:00:00", std::nullopt, true}},
       Op::kAcked, "", 1, {"eod:p2", "day_x:p1"}},
      {"by age alone an old unacknowledged close goes",
       {{"eod", "2001-01-01", "2001-01-01 20:00:00", 1, false},
        {"eod", "2003-01-01", "2003-01-01 20:00:00", 2, false}},
       Op::kAge, "2099-01-01", 1, {"eod:2003-01-01"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows of an earlier case would otherwise compete as newest or highest Z and change which ones
    // are kept.
    Exec("DELETE FROM report_archive");
    Lay(c.rows);
    // kAge is the one operation here that may delete rows without a stamp.
    Result<int64_t> n = c.op == Op::kAcked          ? repo_.PruneReportArchiveAcked(ctx_, DB())
                        : c.op == Op::kAckedOlderThan ? repo_.PruneReportArchiveAckedOlderThan(ctx_, DB(), c.cutoff)
                                                      : repo_.PruneReportArchiveOlderThan(ctx_, DB(), c.cutoff);
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, c.deleted);
    EXPECT_EQ(Left(), c.left);
  }
}

// The steps build on each other: the list and the count are taken first, then the stamps are set,
// and the last checks expect just one row fewer.
TEST_F(ReportArchiveCloudTest, WhatIsStillToSendAndItsOneTimeStamp) {
  // Laid down out of time order: the list follows created_at, then insertion.
  Lay({{"eod", "c", "2026-03-03 20:00:00", 3, false},
       {"eod", "a", "2026-03-01 20:00:00", 1, false},
       {"x", "b2", "2026-03-02 20:00:00", std::nullopt, false},
       {"x", "b1", "2026-03-02 20:00:00", std::nullopt, false},
       {"eod", "old", "2026-02-01 20:00:00", std::nullopt, true}});
  auto ids = [&](int limit) {
    std::vector<std::string> out;
    auto list = repo_.ListUnackedReportArchives(ctx_, DB(), limit);
    EXPECT_TRUE(list) << list.error();
    // A failed call has already been reported by the expectation above; the empty vector lets the
    // loop run without reading a missing value.
    for (const auto& p : list ? *list : std::vector<PendingReportArchive>{}) out.push_back(p.ID);
    return out;
  };
  // b2 comes before b1 although its id sorts later: their times are equal, so insertion decides.
  // The stamped row does not appear.
  EXPECT_EQ(ids(50), (std::vector<std::string>{"eod:a", "x:b2", "x:b1", "eod:c"}));
  EXPECT_EQ(ids(2), (std::vector<std::string>{"eod:a", "x:b2"}));
  EXPECT_TRUE(ids(0).empty());
  EXPECT_TRUE(ids(-1).empty()) << "a negative limit is not 'no limit'";
  auto first = repo_.ListUnackedReportArchives(ctx_, DB(), 1).value();
  // Stops the test before first[0] could read from an empty vector.
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], (PendingReportArchive{"eod:a", "eod", "a", "{\"to\":\"a\"}"}));
  // Five rows were laid down and one of them carries a stamp.
  EXPECT_EQ(repo_.CountUnackedReportArchives(ctx_, DB()).value(), 4);

  // The order matters: the second entry tests a duplicate only because the first has already
  // stamped the same row.
  struct Mark {
    std::string id, at;
    bool changed;
  } marks[] = {
      {"eod:a", "2026-03-05T10:00:00+02:00", true},
      {"eod:a", "2026-03-06T10:00:00Z", false},  // a late duplicate answer keeps the first time
      {"eod:old", "2026-03-06T10:00:00Z", false},
      {"no-such-report", "2026-03-06T10:00:00Z", false},
  };
  for (const Mark& m : marks) {
    auto r = repo_.MarkReportArchiveAcked(ctx_, DB(), m.id, At(m.at));
    ASSERT_TRUE(r) << m.id << ": " << r.error();
    EXPECT_EQ(*r, m.changed) << m.id;
  }
  // 10:00 at +02:00 is 08:00 in UTC. It also shows that the second mark, a day later, did not
  // overwrite the first.
  EXPECT_EQ(Text("SELECT cloud_acked_at FROM report_archive WHERE id = 'eod:a'"), "2026-03-05T08:00:00Z")
      << "stored as UTC";
  // Still the stamp from Lay, so the refused mark left the row as it was.
  EXPECT_EQ(Text("SELECT cloud_acked_at FROM report_archive WHERE id = 'eod:old'"), "2026-01-01T00:00:00Z");
  // Of the four marks one took effect, which brings 4 down to 3.
  EXPECT_EQ(repo_.CountUnackedReportArchives(ctx_, DB()).value(), 3);
  EXPECT_EQ(ids(50), (std::vector<std::string>{"x:b2", "x:b1", "eod:c"}));
}

// Without the table each statement fails, which brings out the prefix that the methods put before
// the database's own message.
TEST_F(ReportArchiveCloudTest, FailuresNameTheirOperation) {
  Exec("DROP TABLE report_archive");
  struct Case {
    std::string want;
    std::optional<Error> err;
  };
  // Generic because the methods return different result types; it keeps only the error, so they
  // fit in one array.
  auto err = [](auto r) { return r ? std::optional<Error>() : std::optional<Error>(r.error()); };
  // The calls run while this array is built, so the table has to be dropped before it.
  const Case cases[] = {
      {"list unacked report archives: ", err(repo_.ListUnackedReportArchives(ctx_, DB(), 5))},
      {"count unacked report archives: ", err(repo_.CountUnackedReportArchives(ctx_, DB()))},
      {"mark report archive acked: ", err(repo_.MarkReportArchiveAcked(ctx_, DB(), "a", At("2026-03-01T00:00:00Z")))},
      {"prune acked report archive: ", err(repo_.PruneReportArchiveAcked(ctx_, DB()))},
      {"prune acked old report archive: ", err(repo_.PruneReportArchiveAckedOlderThan(ctx_, DB(), "2020-01-01"))},
  };
  for (const Case& c : cases) {
    // A call that succeeded by mistake leaves err empty, and the next line would then read through
    // it.
    ASSERT_TRUE(c.err) << c.want;
    // rfind with position 0 can match only at the start, which makes this a test for the prefix.
    EXPECT_EQ(c.err->message().rfind(c.want, 0), 0u) << c.err->message();
  }
}

}  // namespace
}  // namespace cv::reports
