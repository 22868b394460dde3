#pragma once
// Orders placed at a sales channel (a web shop or a marketplace the cloud
// connects to the shop). Every delivery carries one whole revision of one
// order; Apply records it, binds its lines to catalogue items or variants
// when it can, and moves the till's stock by exactly the difference the
// revision makes ("channel_sale" out, "channel_return" back, each with the
// stock writer's balance change and audit row). A channel order is no till
// sale: it writes no sale, payment, drawer or report row, no audit row of its
// own, and keeps no customer data but the country.
//
// ChannelOrdersRepo holds nothing and may be used from any thread. Quantities
// are whole units and amounts signed minor units of the order's currency,
// integers end to end. Nothing is logged here: failures come back wrapped
// with the operation's text ("look up channel order: ..."); the conditions
// callers act on are the values of errors.h, found with cv::Is.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/channelorders/channel_order_summary.h"
#include "internal/channelorders/errors.h"
#include "internal/db/db.h"

namespace cv::channelorders {

// A revision carries at most this many lines.
inline constexpr size_t kMaxChannelOrderLines = 1000;
// The largest quantity a line may carry: the stock ledger keeps balances as
// SQLite REAL, which holds whole numbers exactly only up to 2^53.
inline constexpr int64_t kMaxChannelQuantity = int64_t{1} << 53;

// The fulfilment rank of a status: "new" 0, "accepted" 1, "picked" 2,
// "packed" 3, "shipped" 4, compared exactly; every other status
// ("cancelled", "refunded", "partially_refunded", any text) has none.
std::optional<int64_t> ChannelFulfilmentRank(std::string_view status);

struct ChannelOrderLineInput {
  std::string LineID;
  std::string CloudItemID;     // compared with the till's own item ids
  std::string CloudVariantID;  // compared with the till's own variant ids
  std::string SKU;
  std::string Name;
  int64_t Qty = 0;
  int64_t UnitPrice = 0;  // minor units
  int64_t TaxBP = 0;
  bool TaxIncluded = false;
  int64_t Discount = 0;  // minor units
  int64_t RefundedQuantity = 0;
  int64_t RestockedQuantity = 0;
};

// One incoming revision of one order.
struct ChannelOrderInput {
  std::string DirectiveID;
  std::string ConnectionID;
  std::string PluginKey;
  std::string ExternalOrderID;
  std::string ExternalVersion;
  int64_t Revision = 0;
  std::string OrderNumber;
  std::string PlacedAt;  // date-time text as the channel sent it
  std::string Currency;
  std::string Status;  // empty is recorded as "new"
  std::string PaymentState;
  int64_t Shipping = 0;  // minor units, as every amount here
  int64_t ShippingTaxBP = 0;
  bool ShippingTaxIncluded = false;
  int64_t OrderDiscount = 0;
  int64_t TaxAdded = 0;
  int64_t RefundTotal = 0;
  int64_t Total = 0;
  std::string CustomerCountry;
  bool CurrencyMismatch = false;  // decided by the caller
  bool TotalMismatch = false;     // decided by the caller
  // The stock location to use when nothing better is known.
  std::string LocationID;
  // The actor recorded on the stock movements.
  std::string ActorID;
  std::vector<ChannelOrderLineInput> Lines;
};

// One stock movement Apply made; Delta is the signed quantity moved.
struct ChannelStockMove {
  std::string ItemID;
  std::string VariantID;
  std::string SKU;
  std::string LocationID;
  int64_t Delta = 0;
  bool Return = false;  // Delta > 0
  bool operator==(const ChannelStockMove&) const = default;
};

// A line whose sale took its balance below zero. OnHand is the ledger's
// balance after the move, which other writers (weighed sales) may have left
// fractional.
struct ChannelNegativeStock {
  std::string LineID;
  std::string SKU;
  std::string Name;
  std::string ItemID;
  double OnHand = 0;
};

struct ChannelOrderResult {
  std::string OrderID;
  // The stored revision was the same or newer: nothing was written.
  bool Duplicate = false;
  std::vector<std::string> Unmatched;  // line ids, in input order
  std::vector<ChannelNegativeStock> NegativeStock;
  std::vector<ChannelStockMove> Moves;  // in the order made
};

struct ChannelOrderLine {
  std::string LineID;
  std::string ItemID;     // empty when none
  std::string VariantID;  // empty when none
  std::string SKU;
  std::string Name;
  int64_t Qty = 0;
  int64_t UnitPrice = 0;
  int64_t TaxBP = 0;
  bool TaxIncluded = false;
  int64_t Discount = 0;
  int64_t RefundedQuantity = 0;
  int64_t RestockedQuantity = 0;
  bool Unmatched = false;
};

// An order as the screens read it.
struct ChannelOrder {
  std::string ID;
  std::string ConnectionID;
  std::string PluginKey;
  std::string ExternalOrderID;
  std::string ExternalVersion;
  int64_t Revision = 0;
  std::string OrderNumber;
  std::string PlacedAt;
  std::string Currency;
  std::string Status;
  std::string PaymentState;
  int64_t Shipping = 0;
  int64_t OrderDiscount = 0;
  int64_t TaxAdded = 0;
  int64_t RefundTotal = 0;
  int64_t Total = 0;
  std::string CustomerCountry;
  bool CurrencyMismatch = false;
  bool TotalMismatch = false;
  std::string CreatedAt;
  int LineCount = 0;
  std::vector<ChannelOrderLine> Lines;  // filled by Get only
  int64_t FulfilmentRank = 0;
  std::string PendingAction;  // the newest pending action; empty when none
  bool RefusedAction = false;  // some action of the order was refused

  // The sum of Discount over Lines, and of UnitPrice times Qty over Lines;
  // a sum that does not fit a signed 64-bit value fails ("channel order:
  // line discount total out of range", "channel order: items subtotal out of
  // range") rather than wrap.
  Result<int64_t> LineDiscountTotal() const;
  Result<int64_t> ItemsSubtotal() const;
};

class ChannelOrdersRepo {
 public:
  // Records one revision in one transaction (its own on the pool, the
  // caller's otherwise); every failure leaves nothing of it written.
  //
  // Refused before any statement runs, with ErrInvalidChannelOrder and one
  // of these texts: "channel order: directive id required", "...: connection
  // id required", "...: external order id required" (each blank after
  // trimming), "...: revision must be at least 1", "...: stock location
  // required", "...: at least one line required", "...: too many lines"
  // (above kMaxChannelOrderLines), then per line in order "...: line id
  // required", "...: line <id> quantity must be above zero", "...: line <id>
  // quantity out of range" (above kMaxChannelQuantity), "...: line <id>
  // amount out of range" (unit price times quantity does not fit 64 bits),
  // "...: line <id> refunded quantity out of range" (not 0..Qty), "...: line
  // <id> restocked quantity out of range" (not 0..RefundedQuantity).
  //
  // A stored revision at or above the input's: Duplicate with the stored
  // order id, nothing written, no stock moved. Otherwise the order row is
  // inserted or updated (fulfilment never moves back; "cancelled" and
  // "refunded" are final; plugin key, placed_at, currency and created_at keep
  // their first values) and each line bound: a stored line whose stock has
  // moved stays bound to its item and variant; any other by active variant
  // id, active variant SKU, item id, item SKU, the first found winning (an
  // item found that has active variants leaves the line unmatched). A matched
  // line of a stock-tracked item moves the difference between what it
  // carries and the units already moved: the sale first, then the restock,
  // at the line's location (once stored, it never changes, even when the
  // location is retired later; else the active location holding most of the
  // item, else the input's). Other errors: "begin tx: ...", "look up channel
  // order: ...", "read channel order status: ...", "update channel order:
  // ...", "insert channel order: ...", "look up channel order line: ...",
  // "read stored channel line item: ...", "insert channel order line: ...",
  // "update channel order line: ...", "read on-hand: ...", "commit channel
  // order: ..."; the stock writer's and the matching's own unprefixed.
  Result<ChannelOrderResult> Apply(const Context& ctx, db::Querier& q, const ChannelOrderInput& in) const;

  // The newest orders (placed_at descending as text, then created_at), without
  // lines; a limit from 1 to 500, else 100. Errors: "list channel orders: ...".
  Result<std::vector<ChannelOrder>> List(const Context& ctx, db::Querier& q, int limit) const;
  // One order with its lines in the order they were first recorded; nullopt
  // when no order has the id. Errors: "get channel order: ...", "channel
  // order lines: ...".
  Result<std::optional<ChannelOrder>> Get(const Context& ctx, db::Querier& q, std::string_view id) const;

  // The orders placed in [from, to) (placed_at read as SQLite date-time
  // text; one it cannot read is in no window), per currency then plug-in
  // key; orders cancelled before payment only counted. Amounts of different
  // currencies are never added. Errors: "channel summary: ..." (a sum that
  // does not fit 64 bits included).
  Result<ChannelSummary> SummaryByWindow(const Context& ctx, db::Querier& q, Time from, Time to) const;
  // Whether any channel order is stored. Errors: "channel orders has any: ...".
  Result<bool> HasAny(const Context& ctx, db::Querier& q) const;
};

}  // namespace cv::channelorders
