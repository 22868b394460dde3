#pragma once
// A till's own identity in its fleet, as settings rewritten in one
// transaction: leaving the main till it follows (kept: its name, its cloud
// identity and its receipt prefix; a new LAN discovery id; every other fleet
// setting and the sync bearer gone), and at boot on a till that follows no
// main till, the repair of a LAN discovery id it inherited from another till.
//
// IdentityRepo is built over the database handle whose bearer file it
// clears. Failures come back wrapped, never logged.

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/db/db.h"

namespace cv::fleet {

struct DiscoveryIDRepair {
  bool Repaired = false;
  std::string Deferred;  // "joined_tills" or "pairing_in_flight"
  std::string Signal;    // "mirror", "cloud_id" or "restored"
  std::string OldID;
  std::string NewID;
  bool operator==(const DiscoveryIDRepair&) const = default;
};

// Runs inside the leave's transaction, after the settings changes and before the commit.
using LeaveHook = std::function<Status(const Context&, db::Querier&)>;

class IdentityRepo {
 public:
  explicit IdentityRepo(db::DB& db) : db_(&db) {}

  Status ClearReplicaIdentity(const Context& ctx, db::Querier& q) const;
  // A failing hook aborts the whole leave. The bearer files go after the
  // commit; their failure is answered but the settings stay changed.
  Status clearReplicaIdentity(const Context& ctx, db::Querier& q, const LeaveHook& hook) const;

  // mirror_main_till_id: the main till whose sales this till last copied ("" when unknown).
  Result<DiscoveryIDRepair> RepairInheritedDiscoveryID(const Context& ctx, db::Querier& q,
                                                       std::string_view mirror_main_till_id, Time now) const;

 private:
  db::DB* db_;
};

// The "main_till_id" of this till's sales-copy state; "" when it has none.
Result<std::string> MirrorMainTillID(const Context& ctx, db::Querier& q);

}  // namespace cv::fleet
