/*
 * Runs the stock upload repository against a test database in which changes to inventory leave
 * marks by themselves. The tests change stock, links and the state row with plain SQL, call the
 * repository, and then read the outbox or the state row back. Times are fixed, so due times and
 * stream starts can be compared exactly. Some tests write marks or re-mark progress directly, to
 * build orphaned marks and a rotation that stopped half-way.
 */
#include "internal/cloud/stock_upload_repo.h"

#include <gtest/gtest.h>

#include "internal/clock/clock.h"
#include "internal/dbtest/store_test.h"

namespace cv::cloud {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// Noon on a fixed day lets the tests write expected times out in full, such as 12:15:00Z after a
// wait of 900 seconds.
const Time kUploadNow = ToTime(std::chrono::sys_days{std::chrono::year{2026} / 6 / 1}) + std::chrono::hours(12);

class StockUploadTest : public dbtest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The variant gives the tests a stock row that names no item, whose item must be looked up
    // through item_variants.
    Exec("INSERT INTO item_variants (id, item_id, name, price) VALUES ('var-1', 'item-1', 'Large', 100)");
  }
  void Link(std::string_view entity, std::string_view local, std::string_view cloud) {
    Exec(fmt::format("INSERT INTO cloud_links (entity, cloud_id, local_id, version, updated_at) "
                     "VALUES ('{}', '{}', '{}', 1, 'x')",
                     entity, cloud, local));
  }
  // An empty item or variant becomes an unquoted NULL, not an empty string, so the rows exercise
  // the NULL matching of the mark and stock joins.
  void Stock(std::string_view id, std::string_view item, std::string_view variant, double qty) {
    Exec(fmt::format("INSERT INTO inventory (id, item_id, variant_id, location_id, quantity) VALUES ('{}', {}, {}, "
                     "'loc_main', {})",
                     id, item.empty() ? "NULL" : fmt::format("'{}'", item),
                     variant.empty() ? "NULL" : fmt::format("'{}'", variant), qty));
  }
  // A failed read is reported here and gives an empty list, so a test that expects no rows cannot
  // pass on an error.
  std::vector<StockUploadRow> Pending(int limit = 100, Time now = kUploadNow) {
    auto rows = repo_.Pending(ctx_, 0, now, limit);
    EXPECT_TRUE(rows) << rows.error();
    return rows.value_or(std::vector<StockUploadRow>{});
  }
  // Finds the mark by the stock row's identity, with IS so that NULL matches NULL. It expects the
  // row to have a mark.
  int64_t Seq(std::string_view id) {
    return Count(fmt::format("SELECT o.seq FROM stock_upload_outbox o JOIN inventory i ON i.item_id IS o.item_id "
                             "AND i.variant_id IS o.variant_id AND i.location_id = o.location_id WHERE i.id = '{}'",
                             id));
  }
  StockUploadRepo repo_{DB()};
};

TEST_F(StockUploadTest, MarksFollowQuantityChanges) {
  Stock("s1", "item-1", "", 1);
  int64_t first = Seq("s1");
  // Writing the same quantity again owes the cloud nothing, so the mark keeps its seq.
  Exec("UPDATE inventory SET quantity = 1 WHERE id = 's1'");
  EXPECT_EQ(Seq("s1"), first);
  Exec("UPDATE inventory SET quantity = 2 WHERE id = 's1'");
  Exec("UPDATE inventory SET quantity = 3 WHERE id = 's1'");
  // The two real changes end in a single mark with a higher seq, not in one mark per change.
  EXPECT_GT(Seq("s1"), first);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM stock_upload_outbox"), 1);
}

TEST_F(StockUploadTest, PendingNeedsTheCloudIdentitiesAndReadsThousandths) {
  Stock("s1", "item-1", "", 2.5);
  Stock("s2", "", "var-1", 0.0004);
  EXPECT_TRUE(Pending().empty());
  Link("item", "item-1", "ci-1");
  auto rows = Pending();
  ASSERT_EQ(rows.size(), 1u);  // the variant waits for its own link
  // 2.5 is read as 2500 thousandths, and a row without a variant gets an empty variant id.
  EXPECT_EQ(rows[0], (StockUploadRow{Seq("s1"), "ci-1", "", "loc_main", 2500}));
  Link("item_variant", "var-1", "cv-1");
  rows = Pending();
  ASSERT_EQ(rows.size(), 2u);
  // The item's cloud id comes from the variant's parent item, as the stock row has none. 0.0004
  // times 1000 is 0.4, which rounds to 0.
  EXPECT_EQ(rows[1], (StockUploadRow{Seq("s2"), "ci-1", "cv-1", "loc_main", 0}));
  EXPECT_EQ(Pending(0).size(), 1u);

  // 5e9 would be 5000000000000 thousandths and is clamped to 1000000000000. The change also gives
  // s1 a newer seq, so it now sorts behind s2 and is found at index 1.
  Exec("UPDATE inventory SET quantity = 5e9 WHERE id = 's1'");
  rows = Pending();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].OnHandMilli, 1000000000000);
  EXPECT_TRUE(*repo_.HasSendable(ctx_, kUploadNow));
}

TEST_F(StockUploadTest, DeferWaitsLongerEachTimeAndDropsAtTheFifth) {
  Link("item", "item-1", "ci-1");
  Stock("s1", "item-1", "", 1);
  int64_t seq = Seq("s1");
  std::vector<int64_t> seqs = {seq};
  auto d = repo_.Defer(ctx_, seqs, kUploadNow);
  EXPECT_EQ(d.dropped, 0);
  EXPECT_EQ(Text("SELECT attempts || ' ' || retry_after FROM stock_upload_outbox"), "1 2026-06-01T12:15:00Z");
  // The due time itself counts as due: at 12:14 the mark still waits, at 12:15 it is returned.
  EXPECT_TRUE(Pending(100, kUploadNow + minutes(14)).empty());
  EXPECT_EQ(Pending(100, kUploadNow + minutes(15)).size(), 1u);
  // Defer does not ask whether a mark is due, so three more calls at the same moment raise the
  // count from 1 to 4. Each wait starts from the given time and not from the last due time: 4
  // times 900 seconds after 12:00 is 13:00.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(repo_.Defer(ctx_, seqs, kUploadNow).dropped, 0);
  EXPECT_EQ(Text("SELECT attempts || ' ' || retry_after FROM stock_upload_outbox"), "4 2026-06-01T13:00:00Z");
  // The mark stands at 4, so this call is its fifth attempt and removes it.
  EXPECT_EQ(repo_.Defer(ctx_, seqs, kUploadNow).dropped, 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM stock_upload_outbox"), 0);
}

TEST_F(StockUploadTest, AckAndDeferWorkThroughLongListsInBatches) {
  // A thousand seqs need three batches of 400, 400 and 200. The marks need no stock rows, because
  // Defer and Ack go by seq alone.
  Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
       "INSERT INTO stock_upload_outbox (item_id, location_id, marked_at) SELECT 'x' || i, 'loc_main', 'now' FROM n");
  std::vector<int64_t> seqs;
  // Relies on one insert giving consecutive seqs, so the list runs from the lowest without a gap.
  for (int64_t s = Count("SELECT MIN(seq) FROM stock_upload_outbox"), e = s + 1000; s < e; ++s) seqs.push_back(s);
  auto d = repo_.Defer(ctx_, seqs, kUploadNow);
  EXPECT_FALSE(d.err);
  // A count of exactly 1 on all thousand shows that no batch was skipped or run twice.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM stock_upload_outbox WHERE attempts = 1"), 1000);
  ASSERT_TRUE(repo_.Ack(ctx_, seqs));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM stock_upload_outbox"), 0);
}

TEST_F(StockUploadTest, AckOfAnOldSeqLeavesTheNewerMark) {
  Stock("s1", "item-1", "", 1);
  // The seq is taken before the change, as a sender would hold it while its upload is on the way.
  std::vector<int64_t> old = {Seq("s1")};
  Exec("UPDATE inventory SET quantity = 2 WHERE id = 's1'");
  ASSERT_TRUE(repo_.Ack(ctx_, old));
  // The mark that remains is the one for quantity 2, which the cloud has not been told.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM stock_upload_outbox"), 1);
}

TEST_F(StockUploadTest, TheStreamStartNeverRunsFarAheadOrBackwards) {
  // The repository reads the clock itself in Stream and RotateStream, so the clock is pinned to
  // make their results exact.
  clock::ScopedPin pin(kUploadNow);
  auto set_start = [&](Time t) {
    Exec(fmt::format("UPDATE stock_upload_state SET started_at = '{}'", FormatRFC3339Nano(t, 0)));
  };
  // Two minutes ahead is beyond the 60 seconds of slack, so the start moves to now both in the
  // answer and in the stored row. The 30 seconds tried afterwards are within it and stay as they
  // are.
  set_start(kUploadNow + minutes(2));
  auto s = repo_.Stream(ctx_).value();
  EXPECT_EQ(s.started, kUploadNow);
  EXPECT_EQ(Text("SELECT started_at FROM stock_upload_state"), "2026-06-01T12:00:00Z");
  set_start(kUploadNow + seconds(30));
  EXPECT_EQ(repo_.Stream(ctx_).value().started, kUploadNow + seconds(30));

  // Rotation: a start a few seconds ahead is followed 1 ms after it.
  set_start(kUploadNow + seconds(5));
  Stock("s1", "item-1", "", 1);
  Stock("s2", "", "var-1", 1);
  // This mark names no stock row and is older than the rotation, so it lies at or below the floor
  // and must be gone afterwards.
  Exec("INSERT INTO stock_upload_outbox (item_id, location_id, marked_at) VALUES ('gone', 'loc_main', 'x')");
  auto rotated = repo_.RotateStream(ctx_).value();
  EXPECT_EQ(rotated.started, kUploadNow + seconds(5) + std::chrono::milliseconds(1));
  EXPECT_EQ(rotated.id.size(), 36u);
  EXPECT_EQ(Text("SELECT stream_id FROM stock_upload_state"), rotated.id);
  // Only the fresh marks of s1 and s2 are left.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM stock_upload_outbox"), 2);
  // An old start this far ahead is not followed, so the new stream begins at now instead of one
  // millisecond later.
  set_start(kUploadNow + minutes(2));
  EXPECT_EQ(repo_.RotateStream(ctx_).value().started, kUploadNow);

  // The last rotation is stored as the pinned noon. The half hour counts from there, with the
  // thirtieth minute included, and a time before the rotation is allowed as well.
  EXPECT_FALSE(*repo_.RotationAllowed(ctx_, kUploadNow + minutes(29)));
  EXPECT_TRUE(*repo_.RotationAllowed(ctx_, kUploadNow + minutes(30)));
  EXPECT_TRUE(*repo_.RotationAllowed(ctx_, kUploadNow - minutes(1)));
  Exec("UPDATE stock_upload_state SET rotated_at = ''");
  EXPECT_TRUE(*repo_.RotationAllowed(ctx_, kUploadNow));
}

// A rotation re-marks a thousand stock rows a transaction; one that stopped
// half-way (the process ended) is finished by the next read of the stream.
TEST_F(StockUploadTest, ARotationRemarksEveryRowInBatchesAndACutShortOneIsFinished) {
  // 2500 rows make two full batches and one of 500, followed by the empty read that closes the
  // re-mark.
  Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500) "
       "INSERT INTO items (id, name, base_price) SELECT 'it-' || i, 'Item ' || i, 100 FROM n");
  Exec("INSERT INTO inventory (id, item_id, location_id, quantity) SELECT 'inv-' || id, id, 'loc_main', 1 FROM items "
       "WHERE id LIKE 'it-%'");
  Exec("INSERT INTO stock_upload_outbox (item_id, location_id, marked_at) VALUES ('gone', 'loc_main', 'x')");
  // This is also the floor the rotation will store, so a mark at or below it would be left over
  // from the old stream.
  int64_t before = Count("SELECT MAX(seq) FROM stock_upload_outbox");
  ASSERT_TRUE(repo_.RotateStream(ctx_));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM stock_upload_outbox"), 2500);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM stock_upload_outbox WHERE seq <= ?", before), 0) << "every mark is new";
  EXPECT_EQ(Text("SELECT COALESCE(remark_after, 'done') FROM stock_upload_state"), "done");

  // As a rotation leaves it after its first batch: the first thousand rows
  // marked anew, the old marks of the rest and of a row that is gone.
  Exec("INSERT INTO stock_upload_outbox (item_id, location_id, marked_at) VALUES ('gone', 'loc_main', 'x')");
  int64_t floor = Count("SELECT MAX(seq) FROM stock_upload_outbox");
  // Ordered by rowid because the re-mark walks the inventory in that order; another order would
  // mark rows outside the first batch.
  const std::string first = "SELECT item_id FROM inventory ORDER BY rowid LIMIT 1000";
  // Deleting and inserting again puts the marks of the first thousand rows above the floor, while
  // the other 1500 keep old marks below it.
  Exec("DELETE FROM stock_upload_outbox WHERE item_id IN (" + first + ")");
  Exec("INSERT INTO stock_upload_outbox (item_id, location_id, marked_at) SELECT item_id, 'loc_main', 'x' FROM (" +
       first + ")");
  Exec("UPDATE stock_upload_state SET remark_after = (SELECT MAX(rowid) FROM (SELECT rowid FROM inventory ORDER BY "
       "rowid LIMIT 1000)), remark_floor = ?",
       floor);
  // Marks up to this seq existed before the re-mark resumes; what the resumed run writes comes
  // after it.
  int64_t batch_one = Count("SELECT MAX(seq) FROM stock_upload_outbox");
  ASSERT_TRUE(repo_.Stream(ctx_));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM stock_upload_outbox"), 2500);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM stock_upload_outbox WHERE seq <= ?", batch_one), 1000)
      << "the first thousand keep their marks, the rest are marked after them";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM stock_upload_outbox WHERE item_id = 'gone'"), 0);
  EXPECT_EQ(Text("SELECT COALESCE(remark_after, 'done') FROM stock_upload_state"), "done");
}

TEST_F(StockUploadTest, OrphanedMarksArePurgedUpToTheLimit) {
  Exec("INSERT INTO stock_upload_outbox (item_id, location_id, marked_at) VALUES ('a', 'loc_main', 'x'), "
       "('b', 'loc_main', 'x'), ('c', 'loc_main', 'x')");
  Stock("s1", "item-1", "", 1);
  EXPECT_EQ(repo_.PurgeOrphans(ctx_, 2).value(), 2);
  // A limit of 0 counts as 1, which takes the last of the three orphans.
  EXPECT_EQ(repo_.PurgeOrphans(ctx_, 0).value(), 1);
  EXPECT_EQ(repo_.PurgeOrphans(ctx_, 10).value(), 0);
  // The mark of s1 has a stock row, so no purge took it.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM stock_upload_outbox"), 1);
}

TEST_F(StockUploadTest, TheMigrationLeavesOneStreamRow) {
  EXPECT_EQ(Count("SELECT COUNT(*) FROM stock_upload_state"), 1);
  auto id = Text("SELECT stream_id FROM stock_upload_state");
  EXPECT_EQ(id.size(), 36u);
  // In the 8-4-4-4-12 text form of a UUID, index 14 is the version digit, and 4 is the random
  // kind.
  EXPECT_EQ(id[14], '4');
  EXPECT_TRUE(ParseRFC3339(Text("SELECT started_at FROM stock_upload_state")));
}

}  // namespace
}  // namespace cv::cloud
