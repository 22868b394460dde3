#pragma once
// The queue of what staff ask a sales channel to do with an order (accept,
// pick, pack, ship with shipment data, cancel with a reason), kept on the
// main till until the cloud answers. Queuing never calls the network and
// never changes the order: the order changes only when a newer revision of
// it is applied (ChannelOrdersRepo::Apply). Each queued action and each
// dismissal writes its audit row ("channel_order") in the same transaction.
//
// ChannelOrderActionsRepo holds nothing and may be used from any thread;
// every operation of more than one statement runs in one transaction (its
// own on the pool, the caller's otherwise). Failures come back wrapped with
// the operation's text; the conditions callers act on are the values of
// errors.h, found with cv::Is. The one line logged here is the cloud
// answering for an action this till does not know, which is ignored.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/channelorders/errors.h"
#include "internal/db/db.h"

namespace cv::channelorders {

// The actions, compared exactly.
inline constexpr std::string_view kActionAccept = "accept";
inline constexpr std::string_view kActionPick = "pick";
inline constexpr std::string_view kActionPack = "pack";
inline constexpr std::string_view kActionShip = "ship";
inline constexpr std::string_view kActionCancel = "cancel";

// The states of a queued action.
inline constexpr std::string_view kActionPending = "pending";  // waiting to be sent or answered
inline constexpr std::string_view kActionRefused = "refused";  // the channel said no (ResultCode)
inline constexpr std::string_view kActionNoted = "noted";      // applied, but to be made at the channel by hand
inline constexpr std::string_view kActionBlocked = "blocked";  // the cloud refused this till's actions (ResultCode)

// The most actions SendableBatch answers at once.
inline constexpr int kMaxSendableBatch = 50;

struct ChannelShipment {
  std::string Carrier;
  std::string TrackingNumber;
  std::string TrackingURL;
  bool operator==(const ChannelShipment&) const = default;
};

struct ChannelCancel {
  std::string Reason;
  bool Restock = false;  // the goods go back into stock
  bool operator==(const ChannelCancel&) const = default;
};

struct ChannelOrderAction {
  int64_t Seq = 0;
  std::string ActionID;  // the cloud's idempotency key
  std::string OrderID;
  std::string ConnectionID;
  std::string ExternalOrderID;
  std::string Action;
  int64_t BaseRevision = 0;  // the order revision the action goes against
  std::string CreatedAt;
  std::string StaffID;
  std::optional<ChannelShipment> Shipment;  // only for "ship"
  std::optional<ChannelCancel> Cancel;      // only for "cancel"
  std::string State;
  std::string ResultCode;
  std::string Writeback;
  std::string AnsweredAt;  // empty until answered or blocked
};

// The actions staff may queue on an order now, given its status, its
// fulfilment rank and the actions of its pending rows: none for a cancelled
// or refunded order or one with a pending cancel; else by the higher of the
// rank and every pending action's (accept 1, pick 2, pack 3, ship 4): 0
// offers accept and cancel, 1 pick, pack, ship and cancel, 2 pack, ship and
// cancel, 3 ship and cancel, 4 or more nothing.
std::vector<std::string> ChannelOrderAllowedActions(std::string_view status, int64_t fulfilment_rank,
                                                    const std::vector<std::string>& pending_actions);

struct EnqueuedAction {
  std::string ActionID;
  // The same action was already pending: its id, and nothing written.
  bool Deduplicated = false;
};

class ChannelOrderActionsRepo {
 public:
  // Queues an action against the order's current revision (created_at =
  // now in UTC). Refused, in this order: any blocked action of any order
  // (ErrChannelOrderActionsBlocked); no such order (ErrChannelOrderNotFound);
  // the same action pending already answers its id, deduplicated; a shipment
  // other than with "ship" and always with it, a cancel record other than
  // with "cancel" and always with it, an action ChannelOrderAllowedActions
  // does not offer (ErrChannelOrderActionNotAllowed). Clears the order's
  // refused and noted rows and writes the audit row
  // "channel_order_action_queued" {"action_id", "action"}. Errors: "begin
  // tx: ...", "count blocked channel actions: ...", "read channel order:
  // ...", "read pending channel actions: ...", "supersede channel outcomes:
  // ...", "insert channel order action: ...", "audit channel order action:
  // ...", "commit channel order action: ...".
  Result<EnqueuedAction> Enqueue(const Context& ctx, db::Querier& q, std::string_view order_id,
                                 std::string_view action, std::string_view staff_id,
                                 const std::optional<ChannelShipment>& shipment,
                                 const std::optional<ChannelCancel>& cancel, Time now) const;

  // Every action of one order, in queue order. Errors: "channel order
  // actions: ...".
  Result<std::vector<ChannelOrderAction>> ListForOrder(const Context& ctx, db::Querier& q,
                                                       std::string_view order_id) const;
  // How many actions are blocked, and the block code of the newest of them
  // (empty when none). Errors: "blocked channel actions: ...".
  struct BlockedActions {
    int64_t Count = 0;
    std::string Code;
  };
  Result<BlockedActions> Blocked(const Context& ctx, db::Querier& q) const;
  // Whether any action is pending. Errors: "has sendable channel actions: ...".
  Result<bool> HasSendable(const Context& ctx, db::Querier& q) const;
  // The lowest pending action of each order that has one, in queue order, at
  // most limit (1 to kMaxSendableBatch, else kMaxSendableBatch): an order
  // never has two actions in flight. Errors: "channel order actions: ...".
  Result<std::vector<ChannelOrderAction>> SendableBatch(const Context& ctx, db::Querier& q, int limit) const;

  // The cloud's answers. Each changes only the named action and rows of its
  // own order; an action id this till does not know (dismissed, answered
  // before) changes nothing, is logged at WARN and is no error.
  //
  // Applied: the order's other refused and noted rows are cleared; a "ship"
  // or "cancel" with the write-back exactly "skipped" stays as noted (staff
  // make the change at the channel by hand), any other is removed; with
  // revision > 0 the order's pending actions made against an older revision
  // move to it. Errors: "begin tx: ...", "read channel action: ...",
  // "supersede channel outcomes: ...", "record applied channel action: ...",
  // "rebase channel actions: ...", and the commit's own.
  Status AnswerApplied(const Context& ctx, db::Querier& q, std::string_view action_id, int64_t revision,
                       std::string_view writeback) const;
  // Refused with a code (stored as given): the order's other refused and
  // noted rows are cleared, the action becomes refused. Errors: "begin tx:
  // ...", "read channel action: ...", "supersede channel outcomes: ...",
  // "record refused channel action: ...", and the commit's own.
  Status AnswerRefused(const Context& ctx, db::Querier& q, std::string_view action_id, std::string_view code) const;
  // The cloud refused this till's actions as a whole (or this till may not
  // send them, "main_till_required"): every pending action becomes blocked
  // with the code. Answers how many. Errors: "block channel actions: ...".
  Result<int64_t> BlockPending(const Context& ctx, db::Querier& q, std::string_view code) const;

  // Removes a refused, noted or blocked action of the order, with the audit
  // row "channel_order_action_dismissed" {"action_id"}; false, and nothing
  // changed, for a pending, unknown or other order's action. Errors: "begin
  // tx: ...", "dismiss channel action: ...", "audit channel order action:
  // ...", "commit channel order action: ...".
  Result<bool> Dismiss(const Context& ctx, db::Querier& q, std::string_view order_id, std::string_view action_id,
                       std::string_view staff_id) const;
  // Removes every blocked action, with one audit row
  // "channel_order_actions_blocked_dismissed" {"count"} (empty entity id)
  // when there was any. Answers how many. Errors: "begin tx: ...", "dismiss
  // blocked channel actions: ...", "audit channel order action: ...",
  // "commit channel order action: ...".
  Result<int64_t> DismissBlocked(const Context& ctx, db::Querier& q, std::string_view staff_id) const;
};

}  // namespace cv::channelorders
