#pragma once
// Records of the stock ledger: the key of one balance and one signed change
// of stock, as every stock writer hands them to StockRepo (stock_repo.h). The
// balance of a key is its inventory row; each change is a stock_movements row
// with an audit row beside it, all written in one transaction.

#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace cv::stock {

// A location and exactly one of an item (without variants) and a variant; an
// empty field is absent (SQL NULL).
struct StockKey {
  std::string LocationID;
  std::string ItemID;
  std::string VariantID;
  auto operator<=>(const StockKey&) const = default;
};

// Quantity on hand per key; keys without an inventory row are absent.
using StockQuantities = std::map<StockKey, double>;

struct StockMovementInput {
  std::string ItemID;
  std::string VariantID;
  std::string LocationID;
  std::string SaleLineID;  // empty when no sale line caused it
  // "sale", "return", "receive", "adjust", "count", "channel_sale", …; the
  // store applies no sign of its own.
  std::string Type;
  double Quantity = 0;    // the signed change; never zero
  int64_t CostPrice = 0;  // per unit, minor units; 0 is not given
  std::string Reason;     // kept in the audit row only
  std::string ActorID;    // empty for none

  StockKey Key() const { return {LocationID, ItemID, VariantID}; }
};

// Whether stock is tracked for an item or a variant (exactly one set).
struct StockTrackKey {
  std::string ItemID;
  std::string VariantID;
  auto operator<=>(const StockTrackKey&) const = default;
};

// One key a sale would take below zero: what it holds and what the sale takes.
struct StockShortage {
  StockKey Key;
  double OnHand = 0;
  double Needed = 0;
  bool operator==(const StockShortage&) const = default;
};

// The detail of CheckSaleStock's refusal: every key short of stock, in the
// order the sale first names it.
struct StockShortfall {
  std::vector<StockShortage> Keys;
};

// The most one receipt or correction from the stock screens moves of one
// key, either way: a count of goods a shop takes in at once, well inside the
// range where a balance keeps its thousandths (a balance summed from
// 99,999,999,999 and small weights drifts from its movements).
inline constexpr double kMaxMovedQty = 1'000'000;
// Why a quantity typed for a receipt or a correction is none the ledger takes.
enum class MovedQtyRefusal : uint8_t {
  kZero,        // moves nothing
  kTooFine,     // a part of a thousandth
  kTooLarge,    // beyond kMaxMovedQty either way
  kWholeUnits,  // a part of a unit of an item not sold by weight
};
// The quantity of a receipt or a correction of an item sold by weight or by
// the unit, to the thousandth (-1.235 for -1.2349999999999999).
std::expected<double, MovedQtyRefusal> MovedQty(double qty, bool weighed);

// The shop's rule against negative stock over a whole sale: the signed
// changes of each key are summed before the comparison, so two lines of one
// item can never together take more than the key holds (a key absent from
// on_hand holds 0). Refuses with "insufficient stock for item <id> at location
// <id> (have <on hand>, need <taken>)", two decimals each, for the first short
// key, and a StockShortfall detail naming them all.
Status CheckSaleStock(std::span<const StockMovementInput> moves, const StockQuantities& on_hand);

}  // namespace cv::stock
