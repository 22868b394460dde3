#pragma once
// The push outbox of a till that follows a main till: its own sales (again
// when voided), no-sale openings and cleared baskets in the order they were
// written here, numbered in the writing transaction (the triggers of
// "sync_push_outbox"). A push cursor setting holds the number of the last
// entry the main till took. Reads only; safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/querier.h"
#include "internal/reports/reports_repo.h"

namespace cv::syncstore {

inline constexpr std::string_view kOutboxSale = "sale";
inline constexpr std::string_view kOutboxNoSale = "no_sale";
inline constexpr std::string_view kOutboxClearedBasket = "cleared_basket";
inline constexpr std::string_view kOutboxClose = "close";

// The number a cursor setting stands for: "" is 0, digits their number; an
// older cursor ("created_at|id") the entry of the kind written just before
// the first one stamped after it (all of them when none is).
Result<int64_t> OutboxCursor(const Context& ctx, db::Querier& q, std::string_view kind, std::string_view text);

struct OutboxSale {
  int64_t Seq = 0;
  std::string SaleID;
  std::string ReceiptNo;  // "" when the sale is gone
};
// Entries after the number, oldest first, at most limit (negative: all).
Result<std::vector<OutboxSale>> OutboxSalesAfter(const Context& ctx, db::Querier& q, int64_t after, int limit);
// How many distinct sales wait after the number.
Result<int64_t> CountOutboxSalesAfter(const Context& ctx, db::Querier& q, int64_t after);
Result<std::vector<std::pair<int64_t, reports::NoSaleEvent>>> OutboxNoSalesAfter(const Context& ctx, db::Querier& q,
                                                                                 int64_t after, int limit);
Result<std::vector<std::pair<int64_t, reports::ClearedBasket>>> OutboxClearedBasketsAfter(const Context& ctx,
                                                                                          db::Querier& q,
                                                                                          int64_t after, int limit);

// The setting of a till that follows a main till: the lowest number of its
// sales outbox a main till sent it back to (it lost what came after: put
// back from a backup), until that main till holds its journal up to its
// newest entry again; unset otherwise. A join starts without it.
inline constexpr std::string_view kPushSentBackToKey = "sync.push_sent_back_to";

// Entries of the kind after the number whose row these books no longer hold
// (a history reset moved it out): no push can send them again.
Result<int64_t> CountOutboxGoneAfter(const Context& ctx, db::Querier& q, std::string_view kind, int64_t after);

// On a till that follows a main till: how many of its sales, no-sale
// openings and cleared baskets wait after their push cursors, not yet taken
// by the main till (0 on a till that follows none). A history reset would
// move them where no push finds them again.
Result<int64_t> CountUnsentOwnRecords(const Context& ctx, db::Querier& q);

// This till's own rows that have no outbox entry: those a join's snapshot
// brought back as its own (what it made under the ids it had before), made
// at or after since, or for a sale also voided then ("" for all), oldest
// first. A main till that lost them gets them from here.
Result<std::vector<OutboxSale>> OwnSalesOutsideOutbox(const Context& ctx, db::Querier& q, std::string_view since);
Result<std::vector<reports::NoSaleEvent>> OwnNoSalesOutsideOutbox(const Context& ctx, db::Querier& q,
                                                                  std::string_view since);
Result<std::vector<reports::ClearedBasket>> OwnClearedBasketsOutsideOutbox(const Context& ctx, db::Querier& q,
                                                                          std::string_view since);

// On a main till: how far it holds another till's entries of a kind, as that
// till's outbox number, after a batch the till sent for (after, through]. The
// batch moves the mark only when it starts at or before it, so nothing
// between lies unseen; a till never marked is taken at its word. The mark
// lives with the books: a folder put back from an older copy answers its own.
Result<int64_t> AdvanceJournalHeld(const Context& ctx, db::Querier& q, std::string_view till_id,
                                   std::string_view kind, int64_t after, int64_t through);

}  // namespace cv::syncstore
