#pragma once
// Goods a basket would take below their stock while the shop refuses that,
// found as lines are added; the items and who may sell anyway are the sale
// engine's (pos/stock_short.h).

#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/pos/stock_short.h"

namespace cv::pos {
struct BasketLine;
struct SaleLineInput;
}  // namespace cv::pos

namespace cv::pages {
struct Deps;
}

namespace cv::pages::checkout {

using pos::kSellBeyondStockAction;
using pos::shortItemsOf;
using pos::StockShortItem;

// Whether a sale on this till is refused when it takes stock below zero,
// unless its tender says otherwise: the shop's setting, and never on a till
// that follows a main till (whose books decide).
bool shopRefusesNegativeStock(const Context& ctx, const Deps& deps);

// The goods of the basket lines, at this till's stock location, that would be
// refused for short stock if sold now; empty when the shop sells beyond stock.
// Gift-voucher lines hold no stock and are left out.
Result<std::vector<StockShortItem>> basketStockShortages(const Context& ctx, const Deps& deps,
                                                         const std::vector<pos::BasketLine>& lines);


}  // namespace cv::pages::checkout
