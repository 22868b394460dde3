/*
 * Drives CloudNoticeRepo against a test database, with the times derived from kNow. The notice
 * helper builds a notice that is current at kNow, the fixture's Mirror stores a list, and the
 * tests then set marks and check what the queries return. The eviction test makes its own database
 * and repo for each case, because the caps are constructor arguments.
 */
#include "internal/cloud/notice_repo.h"

#include <gtest/gtest.h>

#include "internal/dbtest/store_test.h"

namespace cv::cloud {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

const Time kNow = ToTime(std::chrono::sys_days{std::chrono::year{2026} / 3 / 1}) + hours(9);

// A larger age means created earlier, and so sorted later and evicted sooner among equals. The
// texts add up to 15 bytes (Title 5, Body 4, Vendor 6), far below the byte cap.
CloudNotice notice(std::string id, std::string severity = "info", int64_t rev = 1, minutes age = minutes(0)) {
  return {.ID = std::move(id),
          .SenderKind = "platform",
          .SenderName = "Vendor",
          .Severity = std::move(severity),
          .Lang = "en",
          .Title = "Title",
          .Body = "Body",
          .Rev = rev,
          .StartsAt = kNow - hours(1),
          .ExpiresAt = kNow + hours(24),
          .CreatedAt = kNow - hours(1) - age};
}

class NoticeTest : public dbtest::StoreTest {
 protected:
  // A failed ASSERT leaves only this helper, so the test body goes on after it.
  void Mirror(const std::vector<CloudNotice>& list, Time at = kNow) { ASSERT_TRUE(repo_.Mirror(ctx_, list, at)); }
  std::vector<std::string> ListedIDs(bool unread_only = false) {
    std::vector<std::string> ids;
    auto list = repo_.List(ctx_, kNow, unread_only);
    EXPECT_TRUE(list) << list.error();
    // A failed list has already been recorded above; value_or turns it into no ids instead of
    // reading a missing value.
    for (auto& n : list.value_or(std::vector<CloudNotice>{})) ids.push_back(n.ID);
    return ids;
  }
  CloudNoticeRepo repo_{DB()};
};

TEST_F(NoticeTest, TimesHaveOneFixedWidth) {
  EXPECT_EQ(FormatNoticeTime(kNow + std::chrono::minutes(5)), "2026-03-01T09:05:00.000000Z");
  EXPECT_EQ(FormatNoticeTime(kNow + std::chrono::microseconds(7)), "2026-03-01T09:00:00.000007Z");
}

TEST_F(NoticeTest, ARevisionClearsTheMarksButKeepsTheAcknowledgement) {
  Mirror({notice("a", "critical")});
  EXPECT_EQ(Text("SELECT received_at FROM cloud_notices"), "2026-03-01T09:00:00.000000Z");
  Time later = kNow + minutes(1);
  ASSERT_TRUE(repo_.MarkRead(ctx_, "a", later));
  ASSERT_TRUE(repo_.Dismiss(ctx_, "a", later));
  ASSERT_TRUE(repo_.MarkToasted(ctx_, "a", later));
  ASSERT_TRUE(repo_.Acknowledge(ctx_, "a", later));
  ASSERT_TRUE(repo_.MarkReported(ctx_, std::vector<std::string>{"a"}, later));

  // Same revision, new title: the text must change while the marks stay.
  auto same = notice("a", "critical");
  same.Title = "New title";
  Mirror({same}, kNow + minutes(2));
  auto kept = repo_.Get(ctx_, "a").value();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Title, "New title");
  EXPECT_TRUE(kept->ReadAt && kept->ToastedAt);

  Mirror({notice("a", "critical", 2)}, kNow + minutes(3));
  auto revised = repo_.Get(ctx_, "a").value();
  ASSERT_TRUE(revised);
  EXPECT_FALSE(revised->ReadAt || revised->DismissedAt || revised->ToastedAt);
  EXPECT_TRUE(revised->AckedAt);
  // A revision is not a new delivery: received_at stays at the first mirror, not 09:03.
  EXPECT_EQ(revised->ReceivedAt, kNow);
  EXPECT_EQ(Text("SELECT reported_at FROM cloud_notices"), "(null)");
}

TEST_F(NoticeTest, TheMirrorHoldsExactlyTheUnexpiredListedSet) {
  Mirror({notice("a"), notice("b")});
  auto expired = notice("b");
  // Expiry equal to the mirror time already counts as expired, so b goes although listed; a goes
  // because it is not listed.
  expired.ExpiresAt = kNow;
  Mirror({expired, notice("c")});
  auto pairs = repo_.Pairs(ctx_).value();
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0], (NoticePair{"c", 1}));
}

TEST_F(NoticeTest, EvictionDropsSeenThenOldestAndCriticalLast) {
  struct Case {
    const char* name;
    size_t rows, bytes;
    std::vector<CloudNotice> list;
    std::function<void(CloudNoticeRepo&)> before;  // marks set before the second mirror
    std::vector<std::string> gone;
  };
  std::vector<CloudNotice> many;
  // n100 is the newest and n200 the oldest, each one minute older than the one before.
  for (int i = 0; i < 101; ++i) many.push_back(notice("n" + std::to_string(100 + i), "info", 1, minutes(i)));
  std::vector<CloudNotice> with_critical = {notice("crit", "critical", 1, minutes(500)), notice("info")};
  auto huge = notice("huge");
  // One byte over the cap by the title alone, so the row cannot stay.
  huge.Title.assign(262145, 'x');
  Case cases[] = {
      {"101 unread: the oldest goes", 100, 262144, many, nullptr, {"n200"}},
      {"a read one goes first, whatever its age", 100, 262144, many,
       [](CloudNoticeRepo& r) { ASSERT_TRUE(r.MarkRead(Context(), "n100", kNow)); }, {"n100"}},
      {"critical unread is the last to go", 1, 262144, with_critical, nullptr, {"info"}},
      {"a title beyond the byte cap goes even alone", 100, 262144, {huge}, nullptr, {"huge"}},
  };
  for (const Case& c : cases) {
    // A fresh database for each case keeps rows of one case out of the next one's counts.
    auto fx = dbtest::FreshDB::MustMake();
    CloudNoticeRepo repo(fx->db(), c.rows, c.bytes);
    std::vector<CloudNotice> first(c.list.begin(), c.list.end());
    // The mark needs a held row. Dropping the last entry, n200, leaves 100 rows, so nothing is
    // evicted yet; the full list of 101 then makes one row go, and the read n100 goes although it
    // is the newest.
    if (c.before) {
      first.pop_back();  // within the caps
      ASSERT_TRUE(repo.Mirror(ctx_, first, kNow)) << c.name;
      c.before(repo);
    }
    ASSERT_TRUE(repo.Mirror(ctx_, c.list, kNow)) << c.name;
    auto pairs = repo.Pairs(ctx_).value();
    EXPECT_EQ(pairs.size(), c.list.size() - c.gone.size()) << c.name;
    for (const std::string& id : c.gone) EXPECT_FALSE(repo.Get(ctx_, id).value()) << c.name << ": " << id;
  }
}

TEST_F(NoticeTest, AFailingStatementLeavesTheMirrorUntouched) {
  Mirror({notice("a"), notice("b")});
  // Lets the update of a to rev 2 run first and then fails the insert of c, so the check at the
  // end shows that the update was undone and b not deleted.
  Exec("CREATE TRIGGER no_c BEFORE INSERT ON cloud_notices WHEN NEW.id = 'c' BEGIN SELECT RAISE(ABORT, 'no'); END");
  auto st = repo_.Mirror(ctx_, std::vector<CloudNotice>{notice("a", "info", 2), notice("c")}, kNow);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("notices mirror"), std::string::npos);
  EXPECT_EQ(Text("SELECT group_concat(id || rev) FROM (SELECT id, rev FROM cloud_notices ORDER BY id)"), "a1,b1");
}

TEST_F(NoticeTest, PagesReadOrderCountsStripAndToast) {
  // Held but not started, so it is missing from the list, the counts and the strip: six mirrored,
  // five counted.
  auto future = notice("later", "critical");
  future.StartsAt = kNow + hours(1);
  auto partner = notice("partner-crit", "critical", 1, minutes(3));
  partner.SenderKind = "partner";
  Mirror({notice("info"), notice("crit", "critical", 1, minutes(1)), notice("imp", "important"),
          notice("imp-old", "important", 1, minutes(9)), future, partner});
  // Critical before important before info; crit is 1 minute older than the default and
  // partner-crit 3, so crit leads.
  EXPECT_EQ(ListedIDs(), (std::vector<std::string>{"crit", "partner-crit", "imp", "imp-old", "info"}));

  auto unread = repo_.UnreadCount(ctx_, kNow).value();
  EXPECT_EQ(unread.count, 5);
  EXPECT_TRUE(unread.critical);
  ASSERT_TRUE(repo_.Dismiss(ctx_, "crit", kNow));
  ASSERT_TRUE(repo_.Dismiss(ctx_, "partner-crit", kNow));
  unread = repo_.UnreadCount(ctx_, kNow).value();
  EXPECT_EQ(unread.count, 3);
  EXPECT_FALSE(unread.critical);

  auto strip = repo_.Strip(ctx_, kNow).value();
  ASSERT_EQ(strip.size(), 1u);  // dismissing does not acknowledge
  EXPECT_EQ(strip[0].ID, "crit");
  ASSERT_TRUE(repo_.Acknowledge(ctx_, "crit", kNow));
  EXPECT_TRUE(repo_.Strip(ctx_, kNow).value().empty());

  EXPECT_EQ(repo_.NextToast(ctx_, kNow).value()->ID, "imp");
  ASSERT_TRUE(repo_.MarkToasted(ctx_, "imp", kNow));
  EXPECT_EQ(repo_.NextToast(ctx_, kNow).value()->ID, "imp-old");
  ASSERT_TRUE(repo_.MarkRead(ctx_, "imp-old", kNow));
  EXPECT_FALSE(repo_.NextToast(ctx_, kNow).value());

  // imp is held but not critical, nobody is not held at all; both get the same error.
  for (const char* id : {"imp", "nobody"}) {
    auto st = repo_.Acknowledge(ctx_, id, kNow);
    ASSERT_FALSE(st) << id;
    EXPECT_EQ(st.error().message(), "notices: only a held critical notice can be acknowledged");
  }
  EXPECT_TRUE(repo_.MarkRead(ctx_, "nobody", kNow));
}

TEST_F(NoticeTest, PendingAcksFollowTheMarksAfterTheLastReport) {
  Mirror({notice("a")});
  auto pending = repo_.PendingAcks(ctx_, 10).value();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].JSON(), R"({"delivered_at":"2026-03-01T09:00:00.000000Z","id":"a"})");
  ASSERT_TRUE(repo_.MarkReported(ctx_, std::vector<std::string>{"a"}, kNow + minutes(1)));
  EXPECT_TRUE(repo_.PendingAcks(ctx_, 10).value().empty());
  // Later than the report at 09:01, so the row is pending again, this time without its delivery
  // time.
  ASSERT_TRUE(repo_.MarkRead(ctx_, "a", kNow + minutes(2)));
  pending = repo_.PendingAcks(ctx_, 10).value();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].JSON(), R"({"id":"a","read_at":"2026-03-01T09:02:00.000000Z"})");

  // The moment of expiry itself already purges.
  EXPECT_EQ(repo_.PurgeExpired(ctx_, kNow + hours(24)).value(), 1);
}

}  // namespace
}  // namespace cv::cloud
