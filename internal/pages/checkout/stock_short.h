#pragma once
// Goods a sale would take below their stock while the shop refuses that: the
// items short of stock with their levels, found before any money moves or
// read from the sale store's refusal, and the people who may sell anyway.

#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::pos {
struct BasketLine;
struct SaleLineInput;
}  // namespace cv::pos

namespace cv::pages {
struct Deps;
}

namespace cv::pages::checkout {

// The permission that lets a person sell beyond stock.
inline constexpr std::string_view kSellBeyondStockAction = "stock_management";

// One item the sale needs more of than its location holds, named as the
// basket names it.
struct StockShortItem {
  std::string Name;
  std::string ItemID;
  std::string VariantID;
  double InStock = 0;  // on hand at the sale's location; below 0 when already oversold
  double InSale = 0;   // what the sale takes, its lines of the item summed
  bool operator==(const StockShortItem&) const = default;
};

// Whether a sale on this till is refused when it takes stock below zero,
// unless its tender says otherwise: the shop's setting, and never on a till
// that follows a main till (whose books decide).
bool shopRefusesNegativeStock(const Context& ctx, const Deps& deps);

// The items of a refusal of the sale store's stock rule anywhere in err (its
// stock::StockShortfall detail), named after the sale's lines; nothing when
// err is not that refusal.
std::optional<std::vector<StockShortItem>> shortItemsOf(const Error& err,
                                                        const std::vector<pos::SaleLineInput>& lines);

// The goods of the basket lines, at this till's stock location, that would be
// refused for short stock if sold now; empty when the shop sells beyond stock.
// Gift-voucher lines hold no stock and are left out.
Result<std::vector<StockShortItem>> basketStockShortages(const Context& ctx, const Deps& deps,
                                                         const std::vector<pos::BasketLine>& lines);

// Who may sell beyond stock: the names of the active people with a PIN whose
// role holds kSellBeyondStockAction, in name order; empty when they cannot be read.
std::vector<std::string> peopleWhoMaySellShort(const Context& ctx, const Deps& deps);

}  // namespace cv::pages::checkout
