#include "internal/pages/orderstatus/order_changes.h"

#include <nlohmann/json.hpp>

#include "internal/audit/audit_repo.h"
#include "internal/base/context.h"
#include "internal/db/db.h"
#include "internal/logging/logger.h"
#include "internal/pages/audit_row.h"
#include "internal/pages/deps.h"
#include "internal/pos/order_status.h"

namespace cv::pages::orderstatus {

Result<orderStatusOutcome> applyOrderStatusCore(const Context& ctx, const Deps& deps, std::string_view receipt,
                                                std::string_view status, std::string_view actor_id,
                                                std::string_view audit_actor, std::string_view source_till) {
  if (!pos::ValidOrderStatus(status)) return orderStatusOutcome{.Invalid = true};
  // One time for the change everywhere: the column, the journal, the audit row and the stream.
  std::string at = auditTimeNow();
  sales::OrderStatusRepo repo;
  auto applied = repo.ApplyOrderStatus(ctx, *deps.Db, receipt, status, actor_id, at,
                                       [status](std::string_view current) {
                                         return pos::OrderStatusAllowed(current, status);
                                       });
  if (!applied) return Fail(applied.error());
  if (!applied->Found) return orderStatusOutcome{};
  if (applied->Applied) {
    nlohmann::json details{{"status", status}};
    if (!source_till.empty()) details["source_till"] = source_till;
    audit::AuditRecord rec{.ActorID = audit_actor,
                           .EntityType = "sale",
                           .EntityID = receipt,
                           .Action = "order_status_changed",
                           .CreatedAt = at};
    if (auto st = audit::AuditRepo().InsertAudit(ctx, *deps.Db, rec, details); !st) {
      logging::L().Warnf("[orders] order {} is {}, but its audit row failed: {}", receipt, status, st.error());
    }
    if (deps.OrderStatus) deps.OrderStatus->Publish(receipt, status, actor_id, at);
    static const std::string kTopics[] = {"orders"};
    deps.NudgeLink(kTopics);
  }
  orderStatusOutcome out{.Found = true, .Applied = applied->Applied};
  auto latest = repo.LatestOrderStatus(ctx, *deps.Db, receipt);
  if (!latest) return Fail(latest.error());
  if (*latest) {
    out.Tracked = true;
    out.Status = (*latest)->Status;
    out.Who = (*latest)->ActorName.empty() ? (*latest)->ActorID : (*latest)->ActorName;
    out.When = (*latest)->CreatedAt;
  }
  return out;
}

std::optional<std::string> latestOrderStatusForReceipt(const Context& ctx, const Deps& deps, db::Querier& q,
                                                       std::string_view receipt) {
  if (auto& main_till = mainTillOrderCalls(); main_till.Fetch) {
    if (auto listed = main_till.Fetch(ctx, deps)) {
      for (const auto& e : *listed) {
        if (e.ReceiptNo == receipt && !e.Status.empty()) return e.Status;
      }
    }
  }
  auto latest = sales::OrderStatusRepo().LatestOrderStatus(ctx, q, receipt);
  if (!latest || !*latest) return std::nullopt;
  return (*latest)->Status;
}

mainTillOrders& mainTillOrderCalls() {
  static mainTillOrders calls;
  return calls;
}

}  // namespace cv::pages::orderstatus
