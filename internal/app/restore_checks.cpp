#include "internal/app/app.h"
#include "internal/db/db.h"
#include "internal/db/restore.h"
#include "internal/replication/mirror.h"
#include "internal/sales/restore_jump.h"
#include "internal/syncstore/catch_up.h"
#include "internal/syncstore/sent_mark.h"

namespace cv::app {

void bootRestoreChecks(const Context& ctx, db::DB& db, std::string_view db_path, Time now, bootLogger& log,
                       const restoredInstallCheck& check) {
  if (check) {
    // A marker may be replaced only when its jump was applied already:
    // otherwise the jump it stands for would be lost.
    auto owe = [&](std::string_view token) -> Status {
      return db::OweNumberJump(db_path, token, [&](std::string_view present) {
        auto applied = sales::RestoreJumpRepo().AppliedRestoreJumpToken(ctx, db);
        return applied && !present.empty() && *applied == present;
      });
    };
    if (auto st = check(owe); !st) log.Errorf("restore: check for a restored install: {}", st.error());
  }
  jumpNumbersAfterRestore(ctx, db, db_path, now, log);
}

void jumpNumbersAfterRestore(const Context& ctx, db::DB& db, std::string_view db_path, Time now, bootLogger& log) {
  if (!db::NumberJumpPending(db_path)) return;
  std::string token = db::NumberJumpToken(db_path);
  Result<sales::RestoreJump> jump = sales::RestoreJump{};
  std::vector<syncstore::TillWait> waits;
  // In the jump's transaction: the copy cannot know what the till pushed
  // after it was taken, so every sale it holds counts as sent, and none is
  // voided or refunded here without the main till's word. On a main till it
  // cannot know what its tills sent it since: it waits for each of them.
  auto st = db::WithTx(ctx, db, [&](db::Tx& tx) -> Status {
    jump = sales::RestoreJumpRepo().JumpNumbersAfterRestore(ctx, tx, now, token);
    if (!jump) return Fail(jump.error());
    if (jump->AlreadyApplied) return Ok();
    if (auto sent = syncstore::MarkAllSent(ctx, tx); !sent) return sent;
    auto roster = syncstore::AwaitRosterAfterRestore(ctx, tx, now);
    if (!roster) return Fail(roster.error());
    waits = std::move(*roster);
    // What the till sold and refunded after the backup was made is on its
    // main till: the sales copy brings it back whole for its screens.
    return replication::AskOwnSalesWholeAfterRestore(ctx, db, tx);
  });
  if (!st) {
    log.Errorf("restore: jump receipt and Z numbers: {}", st.error());
    return;
  }
  db::ClearNumberJumpPending(db_path);
  if (jump->AlreadyApplied) {
    log.Infof("backup restored: number jump was already recorded");
    return;
  }
  log.Infof("backup restored: receipts continue at {}, Z numbers at {}", jump->Marker.NextReceipt, jump->Marker.NextZ);
  if (waits.empty()) return;
  std::string names;
  for (const auto& w : waits) names += (names.empty() ? "" : ", ") + (w.Name.empty() ? w.TillID : w.Name);
  log.Infof("backup restored: waiting for {} till(s) to send again what they made since the backup ({}); their "
            "sales are not refunded, voided or held here until then",
            waits.size(), names);
}

}  // namespace cv::app
