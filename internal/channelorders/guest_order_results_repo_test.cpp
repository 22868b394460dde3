// The guest order results on a real migrated database: the first stored
// outcome wins, what the next check-in posts again, and the prune that every
// Save runs, including one that fails.

#include "internal/channelorders/guest_order_results_repo.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/clock/clock.h"
#include "internal/dbtest/log_capture.h"
#include "internal/dbtest/store_test.h"

namespace cv::channelorders {
namespace {

using namespace std::chrono_literals;

// Whole seconds, because stored stamps have no fraction and are compared as exact text.
const Time kGuestNow = ParseRFC3339("2026-05-04T09:30:00Z")->time;

// Builds a successful outcome whose other texts derive from the two arguments. Each argument is
// moved from only at its last use: display_no must go into Message before it is moved into
// DisplayNo.
GuestOrderResult Applied(std::string id, std::string display_no = "C-7") {
  GuestOrderResult r;
  r.GuestOrderID = std::move(id);
  r.DirectiveID = "dir-" + r.GuestOrderID;
  r.Status = "applied";
  r.Message = "order " + display_no + " placed";
  r.DisplayNo = std::move(display_no);
  r.TotalMinor = 1850;
  r.Currency = "EUR";
  return r;
}

// Runs the repository against the store test's database with the clock pinned, so a test ages rows
// by moving the pin instead of waiting.
class GuestResults : public dbtest::StoreTest {
 protected:
  // A failed ASSERT leaves only this helper; the calling test is marked failed but carries on.
  void MustSave(const GuestOrderResult& r) {
    auto st = repo_.Save(ctx_, DB(), r);
    ASSERT_TRUE(st) << st.error();
  }
  // Reads the table directly, so a check on what was pruned does not depend on the repository's
  // own queries or on the posted flag.
  std::vector<std::string> IDs() {
    std::vector<std::string> out;
    auto rows = DB().Query(ctx_, "SELECT guest_order_id FROM guest_order_results ORDER BY guest_order_id");
    EXPECT_TRUE(rows);
    while (rows->Next()) {
      std::string id;
      EXPECT_TRUE(rows->Scan(id));
      out.push_back(id);
    }
    return out;
  }
  // Save stamps rows and Prune computes its cutoffs from this same pinned clock.
  clock::ScopedPin pin_{kGuestNow};
  GuestOrderResultsRepo repo_;
};

TEST_F(GuestResults, TheFirstStoredOutcomeWins) {
  MustSave(Applied("g-1"));
  auto got = repo_.Get(ctx_, DB(), "g-1");
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE(got->has_value());
  GuestOrderResult want = Applied("g-1");
  // Applied leaves CreatedAt empty; Save stamps the pinned time, which the full comparison below
  // needs.
  want.CreatedAt = "2026-05-04T09:30:00Z";
  EXPECT_EQ(**got, want);

  // With the clock an hour on, an overwrite would show in created_at as 10:30 as well as in the
  // status and display number.
  pin_.Advance(1h);
  GuestOrderResult second = Applied("g-1", "C-9");
  second.Status = "failed";
  second.Message = "unknown_table";
  MustSave(second);
  got = repo_.Get(ctx_, DB(), "g-1");
  ASSERT_TRUE(got);
  EXPECT_EQ(**got, want);

  ASSERT_TRUE(repo_.MarkPosted(ctx_, DB(), "g-1"));
  // If a repeat reset posted to 0, the outcome would be sent to the cloud again.
  MustSave(second);
  got = repo_.Get(ctx_, DB(), "g-1");
  ASSERT_TRUE(got);
  EXPECT_TRUE((*got)->Posted) << "a second Save leaves the posted flag too";

  auto none = repo_.Get(ctx_, DB(), "g-unknown");
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->has_value());
  // Marking an unknown id must succeed without creating a row, which the id list below confirms.
  EXPECT_TRUE(repo_.MarkPosted(ctx_, DB(), "g-unknown"));
  EXPECT_EQ(IDs(), std::vector<std::string>{"g-1"});
}

TEST_F(GuestResults, AnEmptyIdIsRefusedAndNothingWritten) {
  auto st = repo_.Save(ctx_, DB(), Applied(""));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "save guest order result: empty guest order id");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM guest_order_results"), 0);
}

// Ids run from g-29 down to g-00, three to a second, so order by age and order by id disagree
// everywhere except within one second.
TEST_F(GuestResults, ListUnpostedGivesTheOldestFirstTiesByID) {
  for (int i = 0; i < 30; ++i) {
    // Three at each second, written in reverse id order.
    if (i % 3 == 0) pin_.Advance(1s);
    MustSave(Applied(fmt::format("g-{:02}", 29 - i)));
  }
  // Takes one row out of the oldest group, leaving g-27 and g-29 at 09:30:01.
  ASSERT_TRUE(repo_.MarkPosted(ctx_, DB(), "g-28"));
  auto list = repo_.ListUnposted(ctx_, DB(), 20);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 20u);
  std::vector<std::string> ids;
  for (const auto& r : *list) {
    ids.push_back(r.GuestOrderID);
    EXPECT_FALSE(r.Posted);
  }
  // The second group holds g-26, g-25 and g-24, so g-24 comes third. Two rows from the first
  // second and three from each of the next six make 20, ending with g-11 at 09:30:07.
  EXPECT_EQ(ids.front(), "g-27");
  EXPECT_EQ(ids[1], "g-29");
  EXPECT_EQ(ids[2], "g-24");
  EXPECT_EQ(ids.back(), "g-11");
  EXPECT_EQ(list->front().CreatedAt, "2026-05-04T09:30:01Z");
  auto empty = repo_.ListUnposted(ctx_, DB(), 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Sets one row on each side of each limit. The clock only moves forward, since every Save prunes
// against the current pin.
TEST_F(GuestResults, EverySavePrunesPostedAfterADayAndUnpostedAfterTwo) {
  pin_.Set(kGuestNow - 49h);
  MustSave(Applied("unposted-49h"));
  pin_.Set(kGuestNow - 25h);
  MustSave(Applied("unposted-25h"));
  MustSave(Applied("posted-25h"));
  ASSERT_TRUE(repo_.MarkPosted(ctx_, DB(), "posted-25h"));
  pin_.Set(kGuestNow - 23h);
  MustSave(Applied("posted-23h"));
  ASSERT_TRUE(repo_.MarkPosted(ctx_, DB(), "posted-23h"));
  // At this pin the oldest row is 26 hours old and unposted, and the posted one is only 2 hours
  // old.
  EXPECT_EQ(IDs().size(), 4u) << "none was old enough yet";
  pin_.Set(kGuestNow);
  // A Save that stores nothing new prunes as well.
  MustSave(Applied("posted-23h"));
  // The 49-hour unposted row and the 25-hour posted row are gone; 25 hours is too old only for a
  // posted row.
  EXPECT_EQ(IDs(), (std::vector<std::string>{"posted-23h", "unposted-25h"}));
}

TEST_F(GuestResults, APruneThatFailsIsLoggedAndTheSaveStillSucceeds) {
  pin_.Set(kGuestNow - 25h);
  // The trigger fires for each row deleted, so one row must be due for removal or the prune would
  // succeed despite it.
  MustSave(Applied("old"));
  ASSERT_TRUE(repo_.MarkPosted(ctx_, DB(), "old"));
  pin_.Set(kGuestNow);
  Exec("CREATE TRIGGER refuse_prune BEFORE DELETE ON guest_order_results "
       "BEGIN SELECT RAISE(ABORT, 'prune refused'); END");
  // Called directly, Prune returns the failure that Save only logs.
  auto direct = repo_.Prune(ctx_, DB());
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message().rfind("prune guest order results: ", 0), 0u) << direct.error();

  dbtest::LogCapture log;
  auto st = repo_.Save(ctx_, DB(), Applied("new"));
  ASSERT_TRUE(st) << st.error();
  // ABORT undoes only the DELETE statement, so the row inserted just before it stays and the old
  // row survives.
  EXPECT_EQ(IDs(), (std::vector<std::string>{"new", "old"}));
  auto warn = log.Matching("[WARN]");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find("save guest order result new: stored, but prune guest order results: "), std::string::npos)
      << warn[0];
  EXPECT_NE(warn[0].find("prune refused"), std::string::npos) << warn[0];
}

}  // namespace
}  // namespace cv::channelorders
