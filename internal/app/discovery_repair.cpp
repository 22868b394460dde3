/*
 * Runs the boot's repair of this till's LAN discovery id with the main till's id from the
 * sales-copy state, and logs whether the id was replaced or the repair put off.
 */
#include "internal/app/app.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/fleet/identity_repo.h"

namespace cv::app {

void repairInheritedDiscoveryIDOnPrimary(const Context& ctx, db::DB& db, bootLogger& log) {
  auto mirror = fleet::MirrorMainTillID(ctx, db);
  // A failed read is only logged: the repair still runs, with an empty main till id.
  if (!mirror) log.Errorf("repair discovery id: read sales-copy state: {}", mirror.error());
  auto r = fleet::IdentityRepo(db).RepairInheritedDiscoveryID(ctx, db, mirror.value_or(""), clock::Now());
  if (!r) {
    log.Errorf("repair discovery id: {}", r.error());
    return;
  }
  if (r->Repaired) {
    log.Infof("re-minted this till's LAN discovery id {} -> {} (inherited from its former main till, signal {}; "
              "cv-docs#5897)",
              r->OldID, r->NewID, r->Signal);
  } else if (!r->Deferred.empty()) {
    log.Infof("LAN discovery id repair deferred ({}); will retry on the next boot (cv-docs#5897)", r->Deferred);
  }
}

}  // namespace cv::app
