// The order-tracking snapshot: the orders whose public tracking page still
// shows, posted only when the list changed; the empty list goes once when
// the last one drops out, which clears the cloud's copy.
#include "internal/base/hex.h"
#include "internal/clock/clock.h"
#include "internal/cloud/enrol/enrol.h"
#include "internal/cloud/agent/pushes.h"
#include "internal/db/db.h"
#include "internal/logging/logger.h"
#include "internal/pos/order_status.h"
#include "internal/sales/order_tracking_repo.h"

namespace cv::cloudsync {

// Lists the live tracked orders, hashes the JSON body made from them and posts it when the hash
// differs from the stored one. The hash is stored after a successful post, so a failed post is
// tried again on the next call.
Status pushOrderTrackingIfChanged(const Context& ctx, const config::Config& cfg, db::DB& db) {
  using namespace std::chrono_literals;
  std::string store_id = enroll::Effective(cfg).Marketplace.StoreID;
  Time now = clock::Now();
  const std::vector<std::string> closed = {"collected", "cancelled"};
  // The query's two time limits and the visibility check share one "now", so every order is judged
  // at the same moment.
  auto orders = sales::OrderTrackingRepo().ListLiveTrackedOrders(
      ctx, db, closed, now - 2h, now - 12h, [&](const sales::TrackedOrder& o) {
        return pos::OrderTrackingVisible(o.Status, o.StatusUpdatedAt, o.CreatedAt, now);
      });
  if (!orders) return Fail(orders.error());
  ojson list = ojson::array();
  for (const auto& o : *orders) {
    list.push_back({{"receipt_no", o.Order.ReceiptNo}, {"status", o.Order.Status},
                    {"status_updated_at", o.Order.StatusUpdatedAt}, {"token", o.Token}});
  }
  ojson doc;
  doc["orders"] = std::move(list);
  // Part of the hashed body, so a change of store sends the list again even if the orders are the
  // same.
  doc["store_id"] = store_id;
  std::string body = dumpJSON(doc);
  std::string hash = SHA256Hex(body);
  enroll::DBSettings settings(db);
  // If the stored hash can't be read the list is posted anyway: a repeat rather than a missed
  // change.
  if (auto stored = settings.Get(ctx, "cloudsync.order_tracking_hash"); stored && stored->value_or("") == hash) {
    return Ok();
  }
  if (auto posted = postBody(ctx, cfg, "/v1/stores/order-tracking-snapshot", body); !posted) {
    return Fail(posted.error());
  }
  logging::L().Infof("cloudsync: order tracking snapshot pushed ({} orders)", orders->size());
  return settings.Set(ctx, "cloudsync.order_tracking_hash", hash);
}

}  // namespace cv::cloudsync
