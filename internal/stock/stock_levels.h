#pragma once
// Read models of stock: one row of a stock level or low-stock list.

#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace cv::stock {

struct LowStockItem {
  std::string ItemID;  // for a variant row, the variant's item
  std::string Name;    // the item's name
  std::string SKU;     // the item's, or the variant's for a variant row
  std::string LocationID;
  std::string LocationName;  // as shown: without a retired row's "~" + id
  double CurrentQty = 0;     // 0 without an inventory row
  int64_t ReorderLevel = 0;  // the item's, for variants too
  int64_t LeadTimeDays = 0;
  std::string VariantID;
  std::string VariantName;
  std::string CategoryID;
  // Stocked at other locations but not at the one asked about.
  bool NotStockedHere = false;
  bool operator==(const LowStockItem&) const = default;

  // The days of warning a restock needs: the lead time, or a week when unset.
  int64_t EffectiveWarnDays() const;
  // Whole days the stock lasts at rate units a day, truncated; INT64_MAX when
  // it never runs out at that rate (or 0 / 0).
  int64_t DaysLeftAt(double rate) const;
  // Something that sells (rate above 0) and is gone, or lasts no longer than
  // its warning.
  bool IsRunningOut(double rate) const;
  // This row's rate: its variant's for a variant row, else its item's; 0
  // when absent.
  double SellRate(const std::map<std::string, double>& item_rates,
                  const std::map<std::string, double>& variant_rates) const;
};

// Net units a day per item or variant id, over a window of days.
using SellRates = std::map<std::string, double>;

// The JSON keys of the lists; empty variant and category fields and a false
// "not_stocked_here" are left out.
void to_json(nlohmann::json& j, const LowStockItem& v);

}  // namespace cv::stock
