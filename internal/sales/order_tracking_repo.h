#pragma once
// Order tracking: the token under which a customer follows one order on the
// public tracking page without signing in. A parked self-order carries its
// token inside the held sale's payload; a completed sale holds it in its row,
// either adopted from the basket that was paid or ensured when the tracking
// link is offered. A token is random, carries no meaning, and once on a sale
// never changes.
//
// OrderTrackingRepo holds nothing but its token source and may be used from
// any thread; every write is one guarded statement on the querier it is
// given, and the unique index on sales.tracking_token keeps two sales from
// sharing a token. Failures come back wrapped with the operation, never
// logged here; not found is an empty answer, not an error.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/db/querier.h"

namespace cv::sales {

// Texts as stored; empty for NULL.
struct TrackedOrder {
  std::string ReceiptNo, DisplayNo, Status, StatusUpdatedAt, CreatedAt;
};

struct LiveTrackedOrder {
  std::string Token;
  TrackedOrder Order;
};

// 16 bytes from the cryptographic random source, 32 lower-case hex digits.
// Error: "tracking token: ...".
Result<std::string> NewOrderTrackingToken();

class OrderTrackingRepo {
 public:
  using TokenSource = std::function<Result<std::string>()>;
  // Tokens from NewOrderTrackingToken.
  OrderTrackingRepo() = default;
  explicit OrderTrackingRepo(TokenSource tokens);  // tests force a clash

  // The sale's token: the one it holds, else a new one stored where the sale
  // has none (a clash with another sale's token is tried once more with a
  // new token), read back so that a concurrent caller's token wins. Errors:
  // "ensure order tracking token: no sale with receipt %q", "... read: ...",
  // "... update: ...", "... token not persisted for receipt %q" (a sale
  // holding the empty text, which is never overwritten); the token source's
  // error unchanged.
  Result<std::string> EnsureOrderTrackingToken(const Context& ctx, db::Querier& q, std::string_view receipt_no) const;
  // Stores the token on the sale with that receipt number when the sale has
  // none; true when a row changed. An empty receipt number or token changes
  // nothing. A token another sale holds fails ("adopt order tracking token: ...").
  Result<bool> AdoptOrderTrackingToken(const Context& ctx, db::Querier& q, std::string_view receipt_no,
                                       std::string_view token) const;
  // The order of a voided sale reads as "cancelled", as of its void time,
  // in both look-ups below.
  // The sale holding the token; DisplayNo falls back to the receipt number.
  // An empty token asks nothing. Error: "lookup order by tracking token: ...".
  Result<std::optional<TrackedOrder>> LookupOrderByTrackingToken(const Context& ctx, db::Querier& q,
                                                                 std::string_view token) const;
  // The held sale whose payload carries the token and that was last written
  // at or after cutoff; of several, the oldest (then the smallest id). Only
  // ReceiptNo and DisplayNo are filled, both with the payload's display
  // number. A payload that is not JSON never matches; an empty token asks
  // nothing. Error: "lookup held order by tracking token: ...".
  Result<std::optional<TrackedOrder>> LookupHeldOrderByTrackingToken(const Context& ctx, db::Querier& q,
                                                                     std::string_view token, Time cutoff) const;
  // The sales with a token that keep answers true for, oldest first (then by
  // receipt number), DisplayNo left empty. Narrowed first in SQL: a sale
  // whose status is one of terminal only while its status time (else its
  // creation time) is at or after terminal_cutoff, and one without status
  // only while created at or after created_cutoff (unless that is the zero
  // time). keep must be set. Errors: "list live tracked orders: ...", "scan
  // live tracked order: ...".
  Result<std::vector<LiveTrackedOrder>> ListLiveTrackedOrders(const Context& ctx, db::Querier& q,
                                                              std::span<const std::string> terminal,
                                                              Time terminal_cutoff, Time created_cutoff,
                                                              const std::function<bool(const TrackedOrder&)>& keep) const;

 private:
  Result<std::string> newToken() const;
  TokenSource tokens_;
};

}  // namespace cv::sales
