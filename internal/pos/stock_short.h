#pragma once
// Goods a sale would take below their stock while the shop refuses that: the
// items short of stock with their levels, read from the sale store's refusal,
// and the people who may sell anyway.

#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::db {
class DB;
}

namespace cv::pos {

struct SaleLineInput;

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

// The items of a refusal of the sale store's stock rule anywhere in err (its
// stock::StockShortfall detail), named after the sale's lines; nothing when
// err is not that refusal.
std::optional<std::vector<StockShortItem>> shortItemsOf(const Error& err,
                                                        const std::vector<pos::SaleLineInput>& lines);

// Who may sell beyond stock: the names of the active people with a PIN whose
// role holds kSellBeyondStockAction, in name order; empty when they cannot be read.
std::vector<std::string> peopleWhoMaySellShort(const Context& ctx, db::DB& db);

}  // namespace cv::pos
