/*
 * Checks against a test database that the first quarantine of a sale stays unchanged and that
 * listings run from newest to oldest within the limit.
 */
#include "internal/syncstore/quarantine_repo.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/dbtest/store_test.h"

namespace cv::syncstore {
namespace {

class QuarantineRepoTest : public dbtest::StoreTest {
 protected:
  // ID is left empty, so an insert makes one unless the test sets it first.
  JournalQuarantineEntry Entry(std::string sale, std::string reason, std::string at) {
    return {.TillID = "till-b", .SaleID = sale, .ReceiptNo = "B-" + sale, .Reason = reason,
            .PayloadJSON = R"({"sale":{}})", .QuarantinedAt = at};
  }
  QuarantineRepo repo_;
};

TEST_F(QuarantineRepoTest, FirstQuarantineOfASaleStands) {
  EXPECT_EQ(repo_.CountJournalQuarantine(ctx_, DB()).value(), 0);
  ASSERT_TRUE(repo_.InsertJournalQuarantine(ctx_, DB(), Entry("s1", "first", "2026-03-14T10:00:00Z")));
  // Reason, time and ID all differ from the first entry, so an overwrite would show in the checks
  // below.
  auto again = Entry("s1", "second", "2026-03-14T11:00:00Z");
  again.ID = "given";
  ASSERT_TRUE(repo_.InsertJournalQuarantine(ctx_, DB(), again));
  // Inserted last but stamped earliest, so it comes second only if the list sorts by time and not
  // by insertion.
  auto given = Entry("s2", "other", "2026-03-14T09:00:00Z");
  given.ID = "q-2";
  ASSERT_TRUE(repo_.InsertJournalQuarantine(ctx_, DB(), given));

  auto rows = repo_.ListJournalQuarantine(ctx_, DB(), 0).value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Reason, "first");
  EXPECT_EQ(rows[0].QuarantinedAt, "2026-03-14T10:00:00Z");
  EXPECT_EQ(rows[0].ID.size(), 36u);  // a fresh UUID
  EXPECT_EQ(rows[1].ID, "q-2");
  EXPECT_EQ(repo_.CountJournalQuarantine(ctx_, DB()).value(), 2);
}

TEST_F(QuarantineRepoTest, ListsNewestFirstUpToTheLimit) {
  for (int i = 0; i < 250; ++i) {
    // Entries are one second apart: i = 249 gives 10:04:09, the newest. The zero padding makes
    // text order match time order.
    ASSERT_TRUE(repo_.InsertJournalQuarantine(
        ctx_, DB(), Entry(fmt::format("s{}", i), "r", fmt::format("2026-03-14T10:{:02}:{:02}Z", i / 60, i % 60))));
  }
  struct Case {
    int limit;
    size_t want;
  };
  // With 250 rows, 0 and -3 fall back to 50, 200 cuts the list, and 300 returns all 250.
  for (Case c : {Case{0, 50}, Case{-3, 50}, Case{200, 200}, Case{300, 250}}) {
    auto rows = repo_.ListJournalQuarantine(ctx_, DB(), c.limit).value();
    ASSERT_EQ(rows.size(), c.want) << c.limit;
    EXPECT_EQ(rows.front().SaleID, "s249");
    for (size_t i = 1; i < rows.size(); ++i) EXPECT_GT(rows[i - 1].QuarantinedAt, rows[i].QuarantinedAt);
  }
}

}  // namespace
}  // namespace cv::syncstore
