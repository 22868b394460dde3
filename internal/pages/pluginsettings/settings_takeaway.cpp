/*
 * Turns the stored takeaway rates into table rows, reads the posted table back into a rate map and
 * encodes that map for the store. Rates stay whole basis points throughout and become percent text
 * only for display, so 750 is shown as 7.5. A stored rate outside the accepted range is still
 * shown, but apart from the input value, and a posted one is refused row by row. The provenance
 * step compares the old stored map with the new one, so it needs the old value from before the
 * write.
 */
#include "internal/pages/pluginsettings/settings_takeaway.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/diagnostics/session.h"
#include "internal/l10n/currency.h"
#include "internal/l10n/percent.h"

namespace cv::pages::pluginsettings {
namespace {

// From 0.01% to 100%. Zero is not a rate: an override is removed by blanking its row.
bool validRate(int64_t bp) { return bp >= 1 && bp <= 10000; }

// 750 → "7.5": two decimals at most, trailing zeros dropped.
std::string plainPercent(int64_t bp) {
  // The sign is written separately because whole-number division would lose it: -50 / 100 is 0,
  // yet the text must be "-0.5".
  std::string s = fmt::format("{}{}.{:02}", bp < 0 ? "-" : "", std::abs(bp) / 100, std::abs(bp) % 100);
  while (s.back() == '0') s.pop_back();
  // The loop above stops at the point, so 1000 goes from "10.00" to "10." and then "10", keeping
  // the zero that belongs to the number.
  if (s.back() == '.') s.pop_back();
  return s;
}
std::string inputPercent(int64_t bp, std::string_view locale) { return l10n::LocalizeMajor(plainPercent(bp), locale); }
std::string shownPercent(int64_t bp, std::string_view locale) { return l10n::formatPercent(plainPercent(bp), locale, true); }

}  // namespace

std::optional<RateMap> decodeTaxOverrides(std::string_view value) {
  if (TrimSpace(value).empty()) return RateMap{};
  // Parsing without exceptions: malformed text gives a discarded value, which is no object and so
  // ends as none on the next line.
  auto j = nlohmann::json::parse(value, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  RateMap out;
  for (const auto& [k, v] : j.items()) {
    // One bad member rejects the whole map; 7.5 and "7" both fail, as neither is a JSON integer.
    if (!v.is_number_integer()) return std::nullopt;
    out[k] = v.get<int64_t>();
  }
  return out;
}

std::optional<std::vector<TaxOverrideRow>> buildTaxOverrideRows(std::string_view value,
                                                                const std::vector<catalog::TaxCodeView>& codes,
                                                                std::string_view locale) {
  auto stored = decodeTaxOverrides(value);
  if (!stored || (codes.empty() && stored->empty())) return std::nullopt;
  std::vector<TaxOverrideRow> rows;
  auto fill = [&](TaxOverrideRow& row) {
    auto it = stored->find(row.TaxCodeID);
    // No stored rate leaves both percent fields empty, so the input is blank.
    if (it == stored->end()) return;
    if (validRate(it->second)) {
      row.OverridePercent = inputPercent(it->second, locale);
    } else {
      // Kept out of the input field, so the page can show the bad value without offering it as the
      // one to post back.
      row.InvalidStoredPercent = shownPercent(it->second, locale);
    }
  };
  std::set<std::string, std::less<>> active;
  for (const auto& c : codes) {
    TaxOverrideRow row{.TaxCodeID = c.ID, .Name = c.Name, .DineInPercent = shownPercent(c.RateBP, locale)};
    if (c.TakeawayRateBP) row.PlaceholderPercent = inputPercent(*c.TakeawayRateBP, locale);
    fill(row);
    rows.push_back(std::move(row));
    active.insert(c.ID);
  }
  // Stored codes that matched no active one follow in id order, named by their id since no
  // catalogue name is at hand.
  for (const auto& [id, bp] : *stored) {
    if (active.contains(id)) continue;
    TaxOverrideRow row{.TaxCodeID = id, .Name = id, .Orphan = true};
    fill(row);
    rows.push_back(std::move(row));
  }
  return rows;
}

ParsedOverrides parseTaxOverrides(const PostedForm& form, const RateMap& current,
                                  const std::vector<catalog::TaxCodeView>& codes) {
  // Starting from the current rates is what keeps rows that were not posted.
  ParsedOverrides out{.rates = current};
  std::set<std::string, std::less<>> ids;
  for (const auto& c : codes) ids.insert(c.ID);
  // Orphans can be edited too. Ids outside both sets are never looked up, so a posted field for an
  // unknown code has no effect.
  for (const auto& [id, bp] : current) ids.insert(id);
  for (const auto& id : ids) {
    const std::string* v = firstValue(form, std::string(kTakeawayField) + id);
    if (!v) continue;
    std::string_view text = TrimSpace(*v);
    if (text.empty()) {
      out.rates.erase(id);
      continue;
    }
    auto bp = l10n::ParsePercentBP(text);
    if (!bp || !validRate(*bp)) {
      // The current rate of a refused row stays in rates, so the caller must look at refused
      // before it writes the map.
      out.refused.insert(id);
    } else {
      out.rates[id] = *bp;
    }
  }
  return out;
}

Result<std::string> encodeTaxOverrides(const RateMap& rates) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [id, bp] : rates) j[id] = bp;
  return pluginreg::EncodeMapSettingValue(j);
}

void emitTaxOverrideProvenance(std::string_view oldStored, const RateMap& next) {
  if (!diagnostics::IsActive()) return;
  // An old value that cannot be read counts as empty, so every code in the new map is then
  // reported as gained. A rate that merely changes, say 700 to 750, is not reported.
  RateMap old = decodeTaxOverrides(pluginreg::DecodeMapSettingValue(oldStored)).value_or(RateMap{});
  for (const auto& [id, bp] : next) {
    if (!old.contains(id)) diagnostics::Emit(diagnostics::TaxProvenance{id, "absent", "active_override"});
  }
  for (const auto& [id, bp] : old) {
    if (!next.contains(id)) diagnostics::Emit(diagnostics::TaxProvenance{id, "active_override", "absent"});
  }
}

}  // namespace cv::pages::pluginsettings
