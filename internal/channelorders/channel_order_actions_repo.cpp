/*
 * Keeps the queue of staff actions on channel orders in channel_order_actions, from the tap to the
 * channel's answer. Enqueue adds a pending row if the order allows it, SendableBatch hands out the
 * oldest pending row of each order, and the answer methods delete that row or mark it noted or
 * refused. BlockPending turns the pending queue to blocked, and Enqueue refuses new work while a
 * blocked row remains. Changes that take several statements run in a transaction scope, with
 * allOrNothing around them so that they also hold together inside a caller's transaction.
 */
#include "internal/channelorders/channel_order_actions_repo.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/audit/audit_repo.h"
#include "internal/channelorders/channel_orders_internal.h"
#include "internal/channelorders/channel_orders_repo.h"
#include "internal/clock/clock.h"
#include "internal/db/errors.h"
#include "internal/db/uuid.h"
#include "internal/logging/logger.h"

namespace cv::channelorders {

namespace {

constexpr std::string_view kEntity = "channel_order";

// The 18 columns scanChannelAction reads, in its order.
constexpr std::string_view kActionColumns =
    "seq, action_id, order_id, connection_id, external_order_id, action, base_revision, created_at, staff_id, "
    "carrier, tracking_number, tracking_url, cancel_reason, cancel_restock, state, result_code, writeback, "
    "answered_at";

// The rank an action brings an order to, on the same scale as fulfilment_rank. Cancel and unknown
// names are no step on that scale and give nullopt.
std::optional<int64_t> actionRank(std::string_view action) {
  if (action == kActionAccept) return 1;
  if (action == kActionPick) return 2;
  if (action == kActionPack) return 3;
  if (action == kActionShip) return 4;
  return std::nullopt;
}

// The time text for answered_at and for the audit rows of dismissals. Enqueue does not use it: its
// time comes from the caller.
std::string nowUTC() { return FormatRFC3339UTC(clock::Now()); }

// Columns are read by position, so these arguments and kActionColumns must change together. The
// shipment and cancel columns are read for every row but attached only to a ship or a cancel, so
// on other actions those fields are left unset.
Status scanChannelAction(db::Rows& rows, ChannelOrderAction& a) {
  ChannelShipment ship;
  ChannelCancel cancel;
  if (auto st = rows.Scan(a.Seq, a.ActionID, a.OrderID, a.ConnectionID, a.ExternalOrderID, a.Action, a.BaseRevision,
                          a.CreatedAt, a.StaffID, ship.Carrier, ship.TrackingNumber, ship.TrackingURL, cancel.Reason,
                          cancel.Restock, a.State, a.ResultCode, a.Writeback, a.AnsweredAt);
      !st) {
    return st;
  }
  if (a.Action == kActionShip) a.Shipment = std::move(ship);
  if (a.Action == kActionCancel) a.Cancel = std::move(cancel);
  return Ok();
}

// Runs a query whose select list must be kActionColumns. Err is asked once the loop ends, so that
// a read that broke off comes back as an error and not as a shorter list.
template <class... A>
Result<std::vector<ChannelOrderAction>> queryActions(const Context& ctx, db::Querier& q, std::string_view sql,
                                                     const A&... args) {
  auto rows = q.Query(ctx, sql, args...);
  if (!rows) return Fail(Wrap(rows.error(), "channel order actions"));
  std::vector<ChannelOrderAction> out;
  while (rows->Next()) {
    ChannelOrderAction a;
    if (auto st = scanChannelAction(*rows, a); !st) return Fail(Wrap(st.error(), "channel order actions"));
    out.push_back(std::move(a));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "channel order actions"));
  return out;
}

// Takes the caller's querier so that the audit row joins the transaction of the change it records.
// Its failure is returned, which makes the surrounding write fail too.
Status writeAudit(const Context& ctx, db::Querier& q, std::string_view staff_id, std::string_view entity_id,
             std::string_view action, const nlohmann::ordered_json& details, std::string_view at) {
  audit::AuditRepo repo;
  auto st = repo.InsertAuditOrdered(
      ctx, q, audit::AuditRecord{.ActorID = staff_id, .EntityType = kEntity, .EntityID = entity_id, .Action = action,
                                 .CreatedAt = at},
      details);
  if (!st) return Fail(Wrap(st.error(), "audit channel order action"));
  return Ok();
}

// A new action supersedes the outcomes shown on its order: removes the
// order's refused and noted rows other than keep's.
Status supersedeOutcomes(const Context& ctx, db::Querier& q, std::string_view order_id, std::string_view keep) {
  // Pending and blocked rows are left alone. In Enqueue, keep is the id of a row not yet inserted,
  // so all the order's old outcomes go; in the answer methods it spares the row being answered.
  auto r = q.Exec(ctx,
                  "DELETE FROM channel_order_actions WHERE order_id = ? AND action_id <> ? "
                  "AND state IN ('refused', 'noted')",
                  order_id, keep);
  if (!r) return Fail(Wrap(r.error(), "supersede channel outcomes"));
  return Ok();
}

struct namedAction {
  std::string order_id;
  std::string action;
};

// The order and action of an answered action id; nullopt, with a line in the
// log, when this till has no such action.
Result<std::optional<namedAction>> readAnswered(const Context& ctx, db::Querier& q, std::string_view action_id,
                                                std::string_view answer) {
  namedAction a;
  auto st = q.QueryRow(ctx, "SELECT order_id, action FROM channel_order_actions WHERE action_id = ?", action_id)
                .Scan(a.order_id, a.action);
  if (st) return std::optional<namedAction>(std::move(a));
  // A missing row is a successful empty result, not a failure. An applied answer that arrives
  // twice ends here, since the first one usually deleted the row.
  if (!Is(st.error(), db::ErrNoRows)) return Fail(Wrap(st.error(), "read channel action"));
  logging::L().Warnf("channel order actions: {} answer for unknown action {} ignored", answer, action_id);
  return std::optional<namedAction>();
}

}  // namespace

// What staff may do next, counting pending actions as already done. Stored rank 0 with an accept
// pending becomes rank 1 and offers pick, pack, ship and cancel. A pending cancel, like a
// cancelled or refunded status, leaves nothing to do.
std::vector<std::string> ChannelOrderAllowedActions(std::string_view status, int64_t fulfilment_rank,
                                                    const std::vector<std::string>& pending_actions) {
  if (status == "cancelled" || status == "refunded") return {};
  int64_t rank = fulfilment_rank;
  for (const std::string& a : pending_actions) {
    if (a == kActionCancel) return {};
    // The rank is only ever raised: with a stored rank of 3, a pending pick (2) leaves 3. An
    // action without a rank falls back to the current one.
    rank = std::max(rank, actionRank(a).value_or(rank));
  }
  std::vector<std::string> out;
  switch (rank) {
    case 0:
      out = {std::string(kActionAccept)};
      break;
    // Pick and pack may be skipped, so an accepted order can be shipped at once; at rank 0 no such
    // step is offered before accept.
    case 1:
      out = {std::string(kActionPick), std::string(kActionPack), std::string(kActionShip)};
      break;
    case 2:
      out = {std::string(kActionPack), std::string(kActionShip)};
      break;
    case 3:
      out = {std::string(kActionShip)};
      break;
    default:
      // A rank below 0 is no stored value; 4 and above: shipped, nothing left.
      return {};
  }
  // Only ranks 0 to 3 get here, as the default case returns. A shipped order, or one with a ship
  // still pending, therefore offers no cancel.
  out.emplace_back(kActionCancel);
  return out;
}

// Queues one action and returns its id, with true if the same action was already pending. The
// checks run in order: nothing blocked, order known, no repeat, details fit the action, action
// allowed. A failed check returns before anything is written.
Result<EnqueuedAction> ChannelOrderActionsRepo::Enqueue(const Context& ctx, db::Querier& q, std::string_view order_id,
                                                        std::string_view action, std::string_view staff_id,
                                                        const std::optional<ChannelShipment>& shipment,
                                                        const std::optional<ChannelCancel>& cancel, Time at) const {
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "begin tx"));

  // The count has no order filter: one blocked row on any order stops new actions on all of them.
  auto blocked = tx->QueryRow(ctx, "SELECT COUNT(*) FROM channel_order_actions WHERE state = 'blocked'").Get<int64_t>();
  if (!blocked) return Fail(Wrap(blocked.error(), "count blocked channel actions"));
  if (*blocked > 0) return Fail(ErrChannelOrderActionsBlocked);

  std::string connection_id, external_order_id, status;
  int64_t revision = 0, rank = 0;
  // The revision read here is stored as the action's base_revision, and status and rank decide
  // what is allowed. All come from the same transaction as the insert.
  auto st = tx->QueryRow(ctx,
                         "SELECT connection_id, external_order_id, revision, status, fulfilment_rank "
                         "FROM channel_orders WHERE id = ?",
                         order_id)
                .Scan(connection_id, external_order_id, revision, status, rank);
  if (!st) {
    if (Is(st.error(), db::ErrNoRows)) return Fail(ErrChannelOrderNotFound);
    return Fail(Wrap(st.error(), "read channel order"));
  }

  // The inner block lets go of the open read before the statements below write to the same table.
  std::vector<std::string> pending;
  {
    auto rows = tx->Query(ctx,
                          "SELECT action_id, action FROM channel_order_actions "
                          "WHERE order_id = ? AND state = 'pending' ORDER BY seq",
                          order_id);
    if (!rows) return Fail(Wrap(rows.error(), "read pending channel actions"));
    while (rows->Next()) {
      // Repeats are caught before the other checks for a reason: a pending accept already lifts
      // the rank to 1, so a second accept would be refused as not allowed. A repeated ship with
      // another tracking number also returns the first id, and the details queued first stay.
      std::string id, a;
      if (auto s = rows->Scan(id, a); !s) return Fail(s.error());
      // A repeated tap queues nothing.
      if (a == action) return EnqueuedAction{std::move(id), true};
      pending.push_back(std::move(a));
    }
    if (auto s = rows->Err(); !s) return Fail(s.error());
  }

  // A ship needs a shipment and a cancel needs its cancel details; no other action may carry
  // either. A pick with a shipment compares true with false and is refused.
  if (shipment.has_value() != (action == kActionShip) || cancel.has_value() != (action == kActionCancel)) {
    return Fail(ErrChannelOrderActionNotAllowed);
  }
  const std::vector<std::string> allowed = ChannelOrderAllowedActions(status, rank, pending);
  // An action name this code does not know is refused here too, since it is never in the list.
  if (std::find(allowed.begin(), allowed.end(), action) == allowed.end()) {
    return Fail(ErrChannelOrderActionNotAllowed);
  }

  // The id is made before the write because supersedeOutcomes, the insert and the audit details
  // all use it.
  auto id = db::NewUUID();
  if (!id) return Fail(Wrap(id.error(), "insert channel order action"));
  auto write = [&]() -> Status {
    if (auto s = supersedeOutcomes(ctx, *tx, order_id, *id); !s) return s;
    const std::string created_at = FormatRFC3339UTC(at);
    // An action without these parts stores their default values; scanChannelAction goes by the
    // action name to leave them out again when the row is read.
    const ChannelShipment ship = shipment.value_or(ChannelShipment{});
    const ChannelCancel c = cancel.value_or(ChannelCancel{});
    auto r = tx->Exec(ctx,
                      "INSERT INTO channel_order_actions (action_id, order_id, connection_id, external_order_id, "
                      "action, base_revision, created_at, staff_id, carrier, tracking_number, tracking_url, "
                      "cancel_reason, cancel_restock, state) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'pending')",
                      *id, order_id, connection_id, external_order_id, action, revision, created_at, staff_id,
                      ship.Carrier, ship.TrackingNumber, ship.TrackingURL, c.Reason, c.Restock);
    if (!r) return Fail(Wrap(r.error(), "insert channel order action"));
    nlohmann::ordered_json details;
    details["action_id"] = *id;
    details["action"] = std::string(action);
    return writeAudit(ctx, *tx, staff_id, order_id, "channel_order_action_queued", details, created_at);
  };
  // The action and its audit row stand or fall together, in a caller's
  // transaction too.
  if (auto s = allOrNothing(ctx, *tx, "enqueue_channel_action", write); !s) return Fail(s.error());
  if (auto c2 = tx->Commit(); !c2) return Fail(Wrap(c2.error(), "commit channel order action"));
  return EnqueuedAction{std::move(*id), false};
}

// Returns the order's rows in every state, in the order they were queued, so outcomes not yet
// superseded or dismissed are among them.
Result<std::vector<ChannelOrderAction>> ChannelOrderActionsRepo::ListForOrder(const Context& ctx, db::Querier& q,
                                                                              std::string_view order_id) const {
  return queryActions(ctx, q,
                      fmt::format("SELECT {} FROM channel_order_actions WHERE order_id = ? ORDER BY seq",
                                  kActionColumns),
                      order_id);
}

// Counts the blocked rows and takes the code of the one queued last. The aggregate gives a row
// even when nothing is blocked, and COALESCE then turns the missing code into an empty string, so
// the result is 0 with no code.
Result<ChannelOrderActionsRepo::BlockedActions> ChannelOrderActionsRepo::Blocked(const Context& ctx,
                                                                                db::Querier& q) const {
  BlockedActions out;
  auto rows = q.Query(ctx,
                      "SELECT COUNT(*), COALESCE((SELECT result_code FROM channel_order_actions "
                      "WHERE state = 'blocked' ORDER BY seq DESC LIMIT 1), '') "
                      "FROM channel_order_actions WHERE state = 'blocked'");
  if (!rows) return Fail(Wrap(rows.error(), "blocked channel actions"));
  if (rows->Next()) {
    if (auto st = rows->Scan(out.Count, out.Code); !st) return Fail(Wrap(st.error(), "blocked channel actions"));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "blocked channel actions"));
  return out;
}

// True exactly when SendableBatch would have something to return: if any row is pending, the
// oldest one of its order qualifies.
Result<bool> ChannelOrderActionsRepo::HasSendable(const Context& ctx, db::Querier& q) const {
  auto r = q.QueryRow(ctx, "SELECT EXISTS (SELECT 1 FROM channel_order_actions WHERE state = 'pending')").Get<bool>();
  if (!r) return Fail(Wrap(r.error(), "has sendable channel actions"));
  return r;
}

// Gives at most one action per order, so a later step is not handed out while an earlier one is
// unanswered. If one order has pending rows 1 and 3 and another has row 2, the batch is 1 and 2;
// row 3 follows once 1 is no longer pending. Reading changes no state, so the same rows come back
// until they are answered or blocked.
Result<std::vector<ChannelOrderAction>> ChannelOrderActionsRepo::SendableBatch(const Context& ctx, db::Querier& q,
                                                                               int limit) const {
  // A limit of 0, a negative one or one above the maximum is read as the maximum, not as an error
  // or an empty batch.
  if (limit < 1 || limit > kMaxSendableBatch) limit = kMaxSendableBatch;
  return queryActions(ctx, q,
                      fmt::format("SELECT {} FROM channel_order_actions a WHERE a.state = 'pending' "
                                  "AND a.seq = (SELECT MIN(b.seq) FROM channel_order_actions b "
                                  "WHERE b.order_id = a.order_id AND b.state = 'pending') "
                                  "ORDER BY a.seq LIMIT ?",
                                  kActionColumns),
                      limit);
}

// Records that an action was applied. The row is deleted unless it has to stay as a note for
// staff, and the order's other pending rows are moved to the new revision. An unknown id returns
// Ok with nothing changed.
Status ChannelOrderActionsRepo::AnswerApplied(const Context& ctx, db::Querier& q, std::string_view action_id,
                                              int64_t revision, std::string_view writeback) const {
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "begin tx"));
  auto named = readAnswered(ctx, *tx, action_id, "applied");
  if (!named) return Fail(named.error());
  if (!*named) return Ok();
  const namedAction& a = **named;
  auto write = [&]() -> Status {
    // The answered row is spared here because the update below may still turn it into a note.
    if (auto st = supersedeOutcomes(ctx, *tx, a.order_id, action_id); !st) return st;
    // The channel did not take the change itself: staff see a note to make
    // it there by hand.
    const bool noted = (a.action == kActionShip || a.action == kActionCancel) && writeback == "skipped";
    auto r = noted ? tx->Exec(ctx,
                              "UPDATE channel_order_actions SET state = 'noted', writeback = 'skipped', "
                              "answered_at = ? WHERE action_id = ?",
                              nowUTC(), action_id)
                   : tx->Exec(ctx, "DELETE FROM channel_order_actions WHERE action_id = ?", action_id);
    if (!r) return Fail(Wrap(r.error(), "record applied channel action"));
    // Without a positive revision there is nothing to move the pending rows to; the outcome
    // recorded above still stands.
    if (revision <= 0) return Ok();
    // The order's later actions go against the order as the channel now has it.
    auto rb = tx->Exec(ctx,
                       "UPDATE channel_order_actions SET base_revision = ? "
                       "WHERE order_id = ? AND state = 'pending' AND base_revision < ?",
                       revision, a.order_id, revision);
    if (!rb) return Fail(Wrap(rb.error(), "rebase channel actions"));
    return Ok();
  };
  if (auto st = allOrNothing(ctx, *tx, "answer_channel_action", write); !st) return st;
  return tx->Commit();
}

// Keeps the row as refused, with its code, until the order's next action or answer, or a
// dismissal, removes it. The order's other pending rows stay queued with their base revision
// unchanged, and the oldest of them can now be sent.
Status ChannelOrderActionsRepo::AnswerRefused(const Context& ctx, db::Querier& q, std::string_view action_id,
                                              std::string_view code) const {
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "begin tx"));
  auto named = readAnswered(ctx, *tx, action_id, "refused");
  if (!named) return Fail(named.error());
  if (!*named) return Ok();
  auto write = [&]() -> Status {
    if (auto st = supersedeOutcomes(ctx, *tx, (*named)->order_id, action_id); !st) return st;
    auto r = tx->Exec(ctx,
                      "UPDATE channel_order_actions SET state = 'refused', result_code = ?, answered_at = ? "
                      "WHERE action_id = ?",
                      code, nowUTC(), action_id);
    if (!r) return Fail(Wrap(r.error(), "record refused channel action"));
    return Ok();
  };
  if (auto st = allOrNothing(ctx, *tx, "answer_channel_action", write); !st) return st;
  return tx->Commit();
}

// A single statement blocks the pending rows of all orders with the same code and time, and the
// number of rows is returned, 0 if none was pending. After that SendableBatch has nothing to give
// until Enqueue is let through again, which takes the removal of every blocked row.
Result<int64_t> ChannelOrderActionsRepo::BlockPending(const Context& ctx, db::Querier& q,
                                                      std::string_view code) const {
  auto r = q.Exec(ctx,
                  "UPDATE channel_order_actions SET state = 'blocked', result_code = ?, answered_at = ? "
                  "WHERE state = 'pending'",
                  code, nowUTC());
  if (!r) return Fail(Wrap(r.error(), "block channel actions"));
  return r->rows_affected;
}

// Removes one refused, noted or blocked row. Gives false when nothing matched: an unknown id, an
// id that belongs to another order, or a row still pending, which must stay because it is waiting
// to be sent.
Result<bool> ChannelOrderActionsRepo::Dismiss(const Context& ctx, db::Querier& q, std::string_view order_id,
                                              std::string_view action_id, std::string_view staff_id) const {
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "begin tx"));
  bool dismissed = false;
  auto write = [&]() -> Status {
    auto r = tx->Exec(ctx,
                      "DELETE FROM channel_order_actions WHERE action_id = ? AND order_id = ? AND state <> 'pending'",
                      action_id, order_id);
    if (!r) return Fail(Wrap(r.error(), "dismiss channel action"));
    dismissed = r->rows_affected > 0;
    // The audit row is written only if a row went, so a repeated dismissal leaves no second entry.
    if (!dismissed) return Ok();
    nlohmann::ordered_json details;
    details["action_id"] = std::string(action_id);
    return writeAudit(ctx, *tx, staff_id, order_id, "channel_order_action_dismissed", details, nowUTC());
  };
  if (auto st = allOrNothing(ctx, *tx, "dismiss_channel_action", write); !st) return Fail(st.error());
  // Nothing was deleted or audited on this path, so it returns without a commit.
  if (!dismissed) return false;
  if (auto c = tx->Commit(); !c) return Fail(Wrap(c.error(), "commit channel order action"));
  return true;
}

// Deletes the blocked rows of all orders, which lets Enqueue accept actions again. The actions
// themselves are dropped, not put back to pending, so staff must queue again what they still want.
Result<int64_t> ChannelOrderActionsRepo::DismissBlocked(const Context& ctx, db::Querier& q,
                                                        std::string_view staff_id) const {
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "begin tx"));
  int64_t n = 0;
  auto write = [&]() -> Status {
    auto r = tx->Exec(ctx, "DELETE FROM channel_order_actions WHERE state = 'blocked'");
    if (!r) return Fail(Wrap(r.error(), "dismiss blocked channel actions"));
    n = r->rows_affected;
    // As in Dismiss, an empty run leaves no audit row, and the check on n after the write skips
    // the commit.
    if (n == 0) return Ok();
    nlohmann::ordered_json details;
    details["count"] = n;
    // The entity id is empty because the rows may belong to several orders; one audit row with the
    // count stands for them all.
    return writeAudit(ctx, *tx, staff_id, "", "channel_order_actions_blocked_dismissed", details, nowUTC());
  };
  if (auto st = allOrNothing(ctx, *tx, "dismiss_channel_actions", write); !st) return Fail(st.error());
  if (n == 0) return int64_t{0};
  if (auto c = tx->Commit(); !c) return Fail(Wrap(c.error(), "commit channel order action"));
  return n;
}

}  // namespace cv::channelorders
