#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/app/app.h"
#include "internal/clock/clock.h"
#include "internal/db/restore.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/sales/restore_jump.h"
#include "internal/syncstore/catch_up.h"
#include "internal/syncstore/sent_mark.h"

namespace cv::app {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

class RestoreLog final : public bootLogger {
 public:
  void Info(std::string_view msg) override { lines.emplace_back(msg); }
  void Error(std::string_view msg) override { lines.push_back("ERROR " + std::string(msg)); }
  std::vector<std::string> lines;
};

TEST(RestoreChecks, TheJumpRunsOncePerTokenAndItsMarkerGoesOnlyAfterIt) {
  auto fx = dbtest::FreshDB::MustMake();
  Context ctx;
  Time now = clock::Now();
  RestoreLog log;
  jumpNumbersAfterRestore(ctx, fx->db(), fx->path(), now, log);
  EXPECT_TRUE(log.lines.empty()) << "no marker, nothing to do";

  ASSERT_TRUE(db::OweNumberJump(fx->path(), "restore-1"));
  bootRestoreChecks(ctx, fx->db(), fx->path(), now, log);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_THAT(log.lines[0], StartsWith("backup restored: receipts continue at "));
  EXPECT_FALSE(db::NumberJumpPending(fx->path()));
  auto applied = sales::RestoreJumpRepo().AppliedRestoreJumpToken(ctx, fx->db());
  ASSERT_TRUE(applied);
  EXPECT_EQ(*applied, "restore-1");

  // The restored-install check owes the same jump again: it is recorded once.
  log.lines.clear();
  bootRestoreChecks(ctx, fx->db(), fx->path(), now, log, [](const auto& owe) { return owe("restore-1"); });
  EXPECT_THAT(log.lines, ElementsAre("backup restored: number jump was already recorded"));
  EXPECT_FALSE(db::NumberJumpPending(fx->path()));
}

TEST(RestoreChecks, AMarkerIsReplacedOnlyWhenItsJumpWasApplied) {
  auto fx = dbtest::FreshDB::MustMake();
  Context ctx;
  RestoreLog log;
  ASSERT_TRUE(db::OweNumberJump(fx->path(), "owed"));
  auto owe = [](std::string token) {
    return [token](const std::function<Status(std::string_view)>& owe_fn) { return owe_fn(token); };
  };
  // Nothing applied yet: the owed jump must not be lost to a newer token.
  bootRestoreChecks(ctx, fx->db(), fx->path(), clock::Now(), log, [&](const auto& o) {
    EXPECT_TRUE(o("newer"));
    EXPECT_EQ(db::NumberJumpToken(fx->path()), "owed");
    return Fail(Error("stop before the jump"));
  });
  EXPECT_THAT(log.lines[0], StartsWith("ERROR restore: check for a restored install: stop before the jump"));
  // The jump for "owed" ran with that boot; a new token now replaces its marker.
  ASSERT_FALSE(db::NumberJumpPending(fx->path()));
  ASSERT_TRUE(db::OweNumberJump(fx->path(), "owed"));
  log.lines.clear();
  bootRestoreChecks(ctx, fx->db(), fx->path(), clock::Now(), log, owe("fresh"));
  EXPECT_THAT(log.lines.back(), StartsWith("backup restored: receipts continue at "));
  auto applied = sales::RestoreJumpRepo().AppliedRestoreJumpToken(ctx, fx->db());
  ASSERT_TRUE(applied);
  EXPECT_EQ(*applied, "fresh");
}

TEST(RestoreChecks, AFailedJumpKeepsTheMarkerForTheNextStart) {
  auto fx = dbtest::FreshDB::MustMake();
  Context ctx;
  ASSERT_TRUE(fx->db().Exec(ctx, "DROP TABLE number_series"));
  ASSERT_TRUE(db::OweNumberJump(fx->path(), "restore-2"));
  RestoreLog log;
  jumpNumbersAfterRestore(ctx, fx->db(), fx->path(), clock::Now(), log);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_THAT(log.lines[0], StartsWith("ERROR restore: jump receipt and Z numbers: "));
  EXPECT_EQ(db::NumberJumpToken(fx->path()), "restore-2");
}

// A copy put back knows nothing of what the till pushed after the copy was
// taken: every sale it holds counts as sent from the jump on, so none of
// them is voided or refunded without the main till's word; a sale made after
// the restore has left nowhere.
TEST(RestoreChecks, EverySaleOfARestoredCopyCountsAsSent) {
  auto fx = dbtest::FreshDB::MustMake();
  Context ctx;
  auto sale = [&](const std::string& id) {
    ASSERT_TRUE(fx->db().Exec(ctx, "INSERT INTO sales (id, receipt_no, subtotal, total) VALUES (?, ?, 100, 100)", id,
                              "R-" + id));
  };
  auto never_sent = [&](const std::string& id) { return syncstore::SaleNeverSent(ctx, fx->db(), id).value(); };
  sale("in-the-copy");
  ASSERT_TRUE(never_sent("in-the-copy"));
  ASSERT_TRUE(db::OweNumberJump(fx->path(), "restore-3"));
  RestoreLog log;
  jumpNumbersAfterRestore(ctx, fx->db(), fx->path(), clock::Now(), log);
  ASSERT_THAT(log.lines, ElementsAre(StartsWith("backup restored: receipts continue at ")));
  EXPECT_FALSE(never_sent("in-the-copy"));
  sale("after-the-restore");
  EXPECT_TRUE(never_sent("after-the-restore"));
}

// A main till put back from a backup cannot know what its tills sent it
// after the backup was taken: it waits for each of them, once per restore,
// and says whom it waits for.
TEST(RestoreChecks, ARestoredMainTillWaitsForItsTills) {
  auto fx = dbtest::FreshDB::MustMake();
  Context ctx;
  ASSERT_TRUE(fx->db().Exec(ctx, "INSERT INTO tills (id, name, role) VALUES ('bar', 'Bar', 'additional')"));
  ASSERT_TRUE(db::OweNumberJump(fx->path(), "restore-4"));
  RestoreLog log;
  jumpNumbersAfterRestore(ctx, fx->db(), fx->path(), clock::Now(), log);
  EXPECT_THAT(log.lines, ElementsAre(StartsWith("backup restored: receipts continue at "),
                                     StartsWith("backup restored: waiting for 1 till(s) to send again what they made "
                                                "since the backup (Bar)")));
  auto waits = syncstore::TillWaits(ctx, fx->db());
  ASSERT_TRUE(waits) << waits.error();
  ASSERT_EQ(waits->size(), 1u);
  EXPECT_EQ(waits->front().Cause, "restore");

  // Released, the wait does not come back with a later start.
  ASSERT_TRUE(syncstore::ReleaseWait(ctx, fx->db(), "bar"));
  jumpNumbersAfterRestore(ctx, fx->db(), fx->path(), clock::Now(), log);
  waits = syncstore::TillWaits(ctx, fx->db());
  ASSERT_TRUE(waits) << waits.error();
  EXPECT_TRUE(waits->empty());
}

}  // namespace
}  // namespace cv::app
