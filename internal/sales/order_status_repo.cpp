/*
 * Moves an order from one status to the next and reads back where orders stand. ApplyOrderStatus
 * opens a transaction of its own, in which it reads the sale's status, asks the caller's rule,
 * then writes the column and the journal row. The other methods run one statement on the Querier
 * they are given, so inside a caller's transaction they stand or fall with it. Changes for the
 * main till pass through a queue table: they are inserted, read in seq order and deleted by seq,
 * and nothing here deletes a row merely because it was read.
 */
#include "internal/sales/order_status_repo.h"

#include <fmt/format.h>

#include "internal/clock/clock.h"
#include "internal/db/errors.h"
#include "internal/db/sql_batch.h"
#include "internal/db/uuid.h"
#include "internal/sales/open_orders.h"

namespace cv::sales {

namespace {

constexpr int kDefaultRecentOrders = 50;

// The journal's columns with the actor's display name; rows of one time
// stand in the order they were written (rowid).
constexpr std::string_view kOrderStatusEventsAsc =
    "SELECT e.receipt_no, e.status, COALESCE(e.actor_id, ''), COALESCE(u.display_name, ''), e.created_at "
    "FROM order_status_events e LEFT JOIN users u ON u.id = e.actor_id "
    "WHERE e.receipt_no = ? ORDER BY e.created_at, e.rowid";
// The exact reverse of the ascending order, so its one row is the last that ListOrderStatusEvents
// would give. Change the two sort orders together.
constexpr std::string_view kOrderStatusEventsLatest =
    "SELECT e.receipt_no, e.status, COALESCE(e.actor_id, ''), COALESCE(u.display_name, ''), e.created_at "
    "FROM order_status_events e LEFT JOIN users u ON u.id = e.actor_id "
    "WHERE e.receipt_no = ? ORDER BY e.created_at DESC, e.rowid DESC LIMIT 1";

// Scans by position: both journal queries must select these five columns in this order. Their
// COALESCE calls turn a missing actor or user into empty text before it gets here.
Status scanOrderStatusEvent(db::Rows& rows, OrderStatusEvent& e) {
  return rows.Scan(e.ReceiptNo, e.Status, e.ActorID, e.ActorName, e.CreatedAt);
}

}  // namespace

Result<OrderStatusApplied> OrderStatusRepo::ApplyOrderStatus(
    const Context& ctx, db::DB& db, std::string_view receipt_no, std::string_view status, std::string_view actor_id,
    std::string_view at, const std::function<bool(std::string_view current)>& allowed) const {
  // Every way out before Commit leaves through the Tx's destructor, which
  // rolls back: a refused or failed change writes nothing.
  auto tx = db.Begin(ctx);
  if (!tx) return Fail(Wrap(tx.error(), "apply order status: begin"));
  std::string current;
  // Read inside the transaction, so the status the rule judges is the one the UPDATE below
  // replaces. A read before Begin would let another change slip in between.
  if (auto st = tx->QueryRow(ctx, "SELECT order_status FROM sales WHERE receipt_no = ?", receipt_no).Scan(current);
      !st) {
    // A missing sale is an answer, not a failure: both flags stay false. Any other error is passed
    // on.
    if (Is(st.error(), db::ErrNoRows)) return OrderStatusApplied{};
    return Fail(Wrap(st.error(), "apply order status: read current"));
  }
  // The rule runs while the write transaction is open, so a slow one keeps other writers waiting.
  if (!allowed(current)) return OrderStatusApplied{.Applied = false, .Found = true};
  // The same time goes to the sale and to its journal row. The count of changed rows needs no
  // check, as the sale was just read in this transaction.
  if (auto r = tx->Exec(ctx, "UPDATE sales SET order_status = ?, order_status_updated_at = ? WHERE receipt_no = ?",
                        status, at, receipt_no);
      !r) {
    return Fail(Wrap(r.error(), "apply order status: update"));
  }
  // The sale is already updated here, so failing to get an id must also end without Commit, or the
  // status would change with no journal row.
  auto id = db::NewUUID();
  if (!id) return Fail(Wrap(id.error(), "apply order status: journal"));
  if (auto r = tx->Exec(ctx,
                        "INSERT INTO order_status_events (id, receipt_no, status, actor_id, created_at) "
                        "VALUES (?, ?, ?, ?, ?)",
                        *id, receipt_no, status, db::NullIfEmpty(actor_id), at);
      !r) {
    return Fail(Wrap(r.error(), "apply order status: journal"));
  }
  // Applied is answered only once the commit has succeeded; until then both writes can still be
  // lost.
  if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), "apply order status: commit"));
  return OrderStatusApplied{.Applied = true, .Found = true};
}

Status OrderStatusRepo::SetKitchenPrintFailed(const Context& ctx, db::Querier& q, std::string_view receipt_no,
                                              std::string_view failed_at) const {
  // The count of changed rows is not looked at, which is why an unknown receipt number answers Ok.
  auto r = q.Exec(ctx, "UPDATE sales SET kitchen_print_failed_at = ? WHERE receipt_no = ?",
                  db::NullIfEmpty(failed_at), receipt_no);
  if (!r) return Fail(Wrap(r.error(), "set kitchen print failed"));
  return Ok();
}

Result<std::vector<OrderStatusEvent>> OrderStatusRepo::ListOrderStatusEvents(const Context& ctx, db::Querier& q,
                                                                             std::string_view receipt_no) const {
  auto rows = q.Query(ctx, kOrderStatusEventsAsc, receipt_no);
  if (!rows) return Fail(Wrap(rows.error(), "list order status events"));
  std::vector<OrderStatusEvent> out;
  while (rows->Next()) {
    OrderStatusEvent e;
    if (auto st = scanOrderStatusEvent(*rows, e); !st) return Fail(Wrap(st.error(), "scan order status event"));
    out.push_back(std::move(e));
  }
  // Next answers false both at the end and on a failure; only Err tells them apart. Without this
  // check a read that broke off would pass for a short journal.
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "list order status events"));
  return out;
}

Result<std::optional<OrderStatusEvent>> OrderStatusRepo::LatestOrderStatus(const Context& ctx, db::Querier& q,
                                                                           std::string_view receipt_no) const {
  auto rows = q.Query(ctx, kOrderStatusEventsLatest, receipt_no);
  if (!rows) return Fail(Wrap(rows.error(), "latest order status"));
  // No row means "never changed" only after Err has ruled out a failed read.
  if (!rows->Next()) {
    if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "latest order status"));
    return std::optional<OrderStatusEvent>();
  }
  OrderStatusEvent e;
  if (auto st = scanOrderStatusEvent(*rows, e); !st) return Fail(Wrap(st.error(), "latest order status"));
  return std::optional<OrderStatusEvent>(std::move(e));
}

Result<std::vector<OrderListEntry>> OrderStatusRepo::ListRecentOrders(const Context& ctx, db::Querier& q,
                                                                      int limit) const {
  // SQLite takes LIMIT 0 as no rows and a negative LIMIT as no limit, so both are replaced before
  // they reach the query.
  if (limit <= 0) limit = kDefaultRecentOrders;
  // Newest first through idx_sales_created, so the small limit reads only
  // the newest rows however long the books are.
  auto rows = q.Query(ctx,
                      fmt::format("SELECT s.receipt_no, COALESCE(NULLIF(s.display_no, ''), s.receipt_no), s.order_type, "
                                  "s.order_status, COALESCE(s.order_status_updated_at, ''), s.created_at, "
                                  "COALESCE(s.kitchen_print_failed_at, ''), COALESCE(s.receipt_print_failed_at, '') "
                                  "FROM sales s WHERE {} ORDER BY s.created_at DESC LIMIT ?2",
                                  OpenOrderCondition("s", "?1")),
                      OpenOrderSince(clock::Now()), limit);
  if (!rows) return Fail(Wrap(rows.error(), "list recent orders"));
  std::vector<OrderListEntry> out;
  while (rows->Next()) {
    OrderListEntry o;
    // The order follows the SELECT list above. The fallback of DisplayNo to the receipt number has
    // already been made in SQL.
    if (auto st = rows->Scan(o.ReceiptNo, o.DisplayNo, o.OrderType, o.Status, o.StatusUpdatedAt, o.CreatedAt,
                             o.KitchenPrintFailedAt, o.ReceiptPrintFailedAt);
        !st) {
      return Fail(Wrap(st.error(), "scan recent order"));
    }
    out.push_back(std::move(o));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "list recent orders"));
  return out;
}

// Seq is not part of the insert: a value the caller left in c.Seq is ignored, and the row's number
// is learned from QueuedForMainTill.
Status OrderStatusRepo::QueueForMainTill(const Context& ctx, db::Querier& q, const QueuedOrderStatus& c) const {
  auto r = q.Exec(ctx,
                  "INSERT INTO order_status_for_main_till (receipt_no, status, actor_id, changed_at) VALUES (?, ?, ?, ?)",
                  c.ReceiptNo, c.Status, c.ActorID, c.ChangedAt);
  if (!r) return Fail(Wrap(r.error(), "queue order status for the main till"));
  return Ok();
}

// Unlike ListRecentOrders, this hands limit to SQLite as it is: 0 gives no rows, a negative one
// gives the whole queue.
Result<std::vector<QueuedOrderStatus>> OrderStatusRepo::QueuedForMainTill(const Context& ctx, db::Querier& q,
                                                                          int limit) const {
  auto rows = q.Query(ctx,
                      "SELECT seq, receipt_no, status, actor_id, changed_at FROM order_status_for_main_till "
                      "ORDER BY seq LIMIT ?",
                      limit);
  if (!rows) return Fail(Wrap(rows.error(), "queued order status"));
  std::vector<QueuedOrderStatus> out;
  while (rows->Next()) {
    QueuedOrderStatus c;
    if (auto st = rows->Scan(c.Seq, c.ReceiptNo, c.Status, c.ActorID, c.ChangedAt); !st) {
      return Fail(Wrap(st.error(), "scan queued order status"));
    }
    out.push_back(std::move(c));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "iterate queued order status"));
  return out;
}

// Deleting by seq and not by receipt leaves later changes of the same order in the queue. A seq
// that is already gone deletes nothing and still answers Ok.
Status OrderStatusRepo::DropQueuedForMainTill(const Context& ctx, db::Querier& q, int64_t seq) const {
  auto r = q.Exec(ctx, "DELETE FROM order_status_for_main_till WHERE seq = ?", seq);
  if (!r) return Fail(Wrap(r.error(), "drop queued order status"));
  return Ok();
}

}  // namespace cv::sales
