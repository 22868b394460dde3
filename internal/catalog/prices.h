#pragma once
// Price history and the price in force. A price change at time T ends every
// open row of the item (or variant) that started at or before T and appends
// one open row starting at T; rows starting later stay open and take over when
// they start. The price in force at a moment is the price of the row that has
// started and not ended (the latest start, then the one inserted last), else
// the configured price. Times are compared through datetime(), so texts with
// different offsets order correctly.

#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/db/querier.h"

namespace cv::catalog {

// Whose history a read or an append concerns; the column names come from
// this closed set only.
enum class PriceOwner { kItem, kVariant };

// The price of the owner's history row in force now; nothing without one.
// Errors come back unwrapped.
Result<std::optional<int64_t>> lookupPriceHistory(const Context& ctx, db::Querier& q, PriceOwner owner,
                                                  std::string_view id);

// Correlated sub-queries answering the price of the row in force now, NULL
// without one, for the item named i.id or the variant named v.id.
extern const std::string_view kItemPriceInForceSQL;
extern const std::string_view kVariantPriceInForceSQL;

// The price in force now of the variant (when variant_id is given) or the
// item, falling back to its configured price; nothing when the row does not
// exist. Errors: "lookup price_history: ...", "load configured price: ...".
Result<std::optional<int64_t>> resolveCurrentPriceExec(const Context& ctx, db::Querier& q, std::string_view item_id,
                                                       std::string_view variant_id);

// Errors: "close previous price: ...", "insert price_history: ...".
Status appendPriceHistoryItemExec(const Context& ctx, db::Querier& q, std::string_view item_id, int64_t price, Time at);
Status appendPriceHistoryVariantExec(const Context& ctx, db::Querier& q, std::string_view variant_id, int64_t price,
                                     Time at);

// Appends the change for the variant (when given) or the item; writes nothing
// when the price stays the same.
Status recordPriceChangeExec(const Context& ctx, db::Querier& q, std::string_view item_id, std::string_view variant_id,
                             int64_t old_price, int64_t new_price, Time at);

}  // namespace cv::catalog
