#pragma once
// A tax plug-in's takeaway rates ("takeaway_rate_overrides"): tax code id to
// rate in basis points, edited as a table with one row per active tax code
// and one per stored code that is no longer active.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/catalog/tax_codes.h"
#include "internal/pages/pluginsettings/settings_fields.h"

namespace cv::pages::pluginsettings {

inline constexpr std::string_view kTakeawayKey = "takeaway_rate_overrides";
inline constexpr std::string_view kTakeawayTyped = "setting_takeaway_typed";
inline constexpr std::string_view kTakeawayField = "takeaway_pct_";

using RateMap = std::map<std::string, int64_t, std::less<>>;

struct TaxOverrideRow {
  std::string TaxCodeID, Name, DineInPercent, OverridePercent, PlaceholderPercent, InvalidStoredPercent;
  bool Orphan = false;
  bool Error = false;
};

// The stored value with one level of quoting undone; blank is empty, anything
// but a JSON object of integers is none.
std::optional<RateMap> decodeTaxOverrides(std::string_view value);
// None when the table cannot be drawn (a value that is no such map, or no
// active codes and nothing stored): the setting is then an ordinary field.
std::optional<std::vector<TaxOverrideRow>> buildTaxOverrideRows(std::string_view value,
                                                                const std::vector<catalog::TaxCodeView>& codes,
                                                                std::string_view locale);
struct ParsedOverrides {
  RateMap rates;
  std::set<std::string, std::less<>> refused;
};
// Rows not posted keep their rate; a blank row drops it; 1..10000 bp only.
ParsedOverrides parseTaxOverrides(const PostedForm& form, const RateMap& current,
                                  const std::vector<catalog::TaxCodeView>& codes);
// The map as the store keeps map values.
Result<std::string> encodeTaxOverrides(const RateMap& rates);
// While diagnostics run: which codes gained or lost an override.
void emitTaxOverrideProvenance(std::string_view oldStored, const RateMap& next);

}  // namespace cv::pages::pluginsettings
