#pragma once
// Where each paid order stands: the order status of its sale, the journal of
// every applied change with who made it and when, the board's list of open
// orders, and the stamp of a kitchen ticket that failed to print (the
// receipt's stamp is ReceiptPrintRepo's). The store keeps statuses as free
// text and never judges them: which change may happen is the caller's rule.
//
// OrderStatusRepo holds nothing and may be used from any thread. Times are
// the caller's text (RFC 3339 UTC to the second), stored and answered
// unchanged. Failures come back wrapped with the operation ("list recent
// orders: ..."), never logged here.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"

namespace cv::sales {

// One journal row as read back.
struct OrderStatusEvent {
  std::string ReceiptNo, Status;
  std::string ActorID;    // empty when none was given
  std::string ActorName;  // the user's display name; empty when the actor is no user
  std::string CreatedAt;
};

// One open order of a status board. Empty texts stand for NULL; DisplayNo is
// the receipt number when the sale has no display number.
struct OrderListEntry {
  std::string ReceiptNo, DisplayNo, OrderType, Status, StatusUpdatedAt, CreatedAt, KitchenPrintFailedAt,
      ReceiptPrintFailedAt;
};

struct OrderStatusApplied {
  bool Applied = false;  // the status and its journal row were written
  bool Found = false;    // a sale has the receipt number
};

struct QueuedOrderStatus {
  int64_t Seq = 0;  // given when queued
  std::string ReceiptNo, Status, ActorID, ChangedAt;
  bool operator==(const QueuedOrderStatus&) const = default;
};

class OrderStatusRepo {
 public:
  // One transaction of its own on db (BEGIN IMMEDIATE through db.Begin): column and journal row move together.
  // allowed sees the sale's current status (empty for an order never
  // changed) under the write lock, so two changes of one order follow each
  // other. Refused by the rule, or no sale with the receipt number: nothing
  // is written and no error. An empty actor_id is stored as NULL. Errors:
  // "apply order status: begin|read current|update|journal|commit: ...",
  // each leaving nothing written.
  Result<OrderStatusApplied> ApplyOrderStatus(const Context& ctx, db::DB& db, std::string_view receipt_no,
                                              std::string_view status, std::string_view actor_id,
                                              std::string_view at,
                                              const std::function<bool(std::string_view current)>& allowed) const;
  // Stamps the sale of receipt_no with failed_at, or clears the stamp when
  // failed_at is empty. A receipt number without a sale changes nothing.
  Status SetKitchenPrintFailed(const Context& ctx, db::Querier& q, std::string_view receipt_no,
                               std::string_view failed_at) const;
  // The receipt's journal, oldest first; rows of one time in the order they
  // were written.
  Result<std::vector<OrderStatusEvent>> ListOrderStatusEvents(const Context& ctx, db::Querier& q,
                                                              std::string_view receipt_no) const;
  // The journal's newest row (of rows of one time, the last written); nullopt: no journal row.
  Result<std::optional<OrderStatusEvent>> LatestOrderStatus(const Context& ctx, db::Querier& q,
                                                            std::string_view receipt_no) const;
  // The open orders (open_orders.h) at the clock's now, newest first, at
  // most limit of them; limit <= 0 -> 50.
  Result<std::vector<OrderListEntry>> ListRecentOrders(const Context& ctx, db::Querier& q, int limit) const;

  // --- Changes waiting for the main till (a till that follows one) --------
  Status QueueForMainTill(const Context& ctx, db::Querier& q, const QueuedOrderStatus& change) const;
  // Oldest first, at most limit.
  Result<std::vector<QueuedOrderStatus>> QueuedForMainTill(const Context& ctx, db::Querier& q, int limit) const;
  Status DropQueuedForMainTill(const Context& ctx, db::Querier& q, int64_t seq) const;
};

}  // namespace cv::sales
