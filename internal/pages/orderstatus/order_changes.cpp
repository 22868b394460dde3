/*
 * Carries an order's status change into the store and on to those who watch it, and keeps the
 * changes the main till has yet to hear of. applyOrderStatusCore works on this till's database,
 * while latestOrderStatusForReceipt and sendQueuedOrderStatus reach the main till through the
 * calls held by mainTillOrderCalls. queueOrderStatusForMainTill writes to a queue in the database,
 * which sendQueuedOrderStatus later empties.
 */
#include "internal/pages/orderstatus/order_changes.h"

#include <nlohmann/json.hpp>

#include <mutex>

#include "internal/audit/audit_repo.h"
#include "internal/base/context.h"
#include "internal/db/db.h"
#include "internal/logging/logger.h"
#include "internal/pages/audit_row.h"
#include "internal/pages/deps.h"
#include "internal/pages/sale_services.h"
#include "internal/pos/order_status.h"
#include "internal/sales/order_status_repo.h"

namespace cv::pages::orderstatus {

// Stores first, then audits, publishes and nudges the link, and last reads the journal back. The
// announcements follow the store so that nobody hears of a change that was refused or failed.
Result<orderStatusOutcome> applyOrderStatusCore(const Context& ctx, const Deps& deps, const SaleServices& services,
                                                std::string_view receipt, std::string_view status,
                                                std::string_view actor_id, std::string_view audit_actor,
                                                std::string_view source_till) {
  if (!pos::ValidOrderStatus(status)) return orderStatusOutcome{.Invalid = true};
  // One time for the change everywhere: the column, the journal, the audit row and the stream.
  std::string at = auditTimeNow();
  sales::OrderStatusRepo repo;
  // The lambda puts the status the store holds to the rules, so the decision does not rest on what
  // the caller's screen last showed.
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
    // The change is already stored here, so a lost audit row is only logged; returning the error
    // would report a stored change as failed.
    if (auto st = audit::AuditRepo().InsertAudit(ctx, *deps.Db, rec, details); !st) {
      logging::L().Warnf("[orders] order {} is {}, but its audit row failed: {}", receipt, status, st.error());
    }
    if (services.OrderStatus) services.OrderStatus->Publish(receipt, status, actor_id, at);
    static const std::string kTopics[] = {"orders"};
    deps.NudgeLink(kTopics);
  }
  orderStatusOutcome out{.Found = true, .Applied = applied->Applied};
  // Read after a refusal too, so the caller can show the status that stands: Applied is then false
  // while Status, Who and When describe the earlier change.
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
  // Fetch is an empty std::function until installed, and calling an empty one throws, hence the
  // test.
  if (auto& main_till = mainTillOrderCalls(); main_till.Fetch) {
    if (auto listed = main_till.Fetch(ctx, deps)) {
      for (const auto& e : *listed) {
        // A listed order without a status does not settle the question; the journal below is asked
        // instead.
        if (e.ReceiptNo == receipt && !e.Status.empty()) return e.Status;
      }
    }
  }
  auto latest = sales::OrderStatusRepo().LatestOrderStatus(ctx, q, receipt);
  // A failed read and an order without a journal row look the same to the caller.
  if (!latest || !*latest) return std::nullopt;
  return (*latest)->Status;
}

// One object for the whole process, built on first use; the reference lets an installer set Fetch
// and Apply for every later caller.
mainTillOrders& mainTillOrderCalls() {
  static mainTillOrders calls;
  return calls;
}

void queueOrderStatusForMainTill(const Context& ctx, const Deps& deps, std::string_view receipt,
                                 std::string_view status, std::string_view actor_id, std::string_view at) {
  sales::QueuedOrderStatus c{.ReceiptNo = std::string(receipt), .Status = std::string(status),
                             .ActorID = std::string(actor_id), .ChangedAt = std::string(at)};
  if (auto st = sales::OrderStatusRepo().QueueForMainTill(ctx, *deps.Db, c); !st) {
    logging::L().Errorf("[orders] order {} is {} here, but it could not be kept for the main till: {}", receipt, status,
                        st.error());
  }
}

size_t sendQueuedOrderStatus(const Context& ctx, const Deps& deps) {
  constexpr int kBatch = 100;
  sales::OrderStatusRepo repo;
  auto& main_till = mainTillOrderCalls();
  if (!main_till.Apply || !deps.SyncTarget(ctx)) return 0;
  // One sender at a time: two would both send the oldest kept change.
  static std::mutex sending;
  std::lock_guard hold(sending);
  for (;;) {
    // Each pass reads afresh, as the rows already sent are gone: 250 kept changes take passes of
    // 100, 100 and 50, and the short one ends the loop.
    auto queued = repo.QueuedForMainTill(ctx, *deps.Db, kBatch);
    if (!queued) {
      logging::L().Errorf("[orders] changes kept for the main till: {}", queued.error());
      return 0;
    }
    for (size_t i = 0; i < queued->size(); ++i) {
      const auto& c = (*queued)[i];
      const mainTillReply reply = main_till.Apply(ctx, deps, c.ReceiptNo, c.Status, c.ActorID).Reply;
      // Stops at the first change that got no answer, so that a later one cannot overtake it. With
      // 5 read and the third not taken, i is 2 and the result is 3.
      if (reply != mainTillReply::kTaken && reply != mainTillReply::kUnknown) return queued->size() - i;
      // Dropped only after the answer, so an interruption between the two repeats a change rather
      // than losing it. A failed drop ends the run, and the row counts as still kept.
      if (auto st = repo.DropQueuedForMainTill(ctx, *deps.Db, c.Seq); !st) {
        logging::L().Errorf("[orders] change sent to the main till: {}", st.error());
        return queued->size() - i;
      }
    }
    if (queued->size() < static_cast<size_t>(kBatch)) return 0;
  }
}

}  // namespace cv::pages::orderstatus
