// The shop's enabled barcode symbologies: the setting, its default and the
// per-handle cache that every scan reads.
#include <nlohmann/json.hpp>

#include "catimport/barcode/barcode.h"
#include "internal/base/text.h"
#include "internal/settings/settings_internal.h"
#include "internal/settings/settings_repo.h"

namespace cv::settings {

std::vector<std::string> DefaultEnabledBarcodeSymbologyIDs() {
  std::vector<std::string> out;
  const barcode::Registry registry = barcode::Default();
  for (const auto& s : registry.entries()) {
    // Scale labels start disabled: on a shop without scales a code beginning
    // with 2 or 02 is an ordinary product code.
    if (s.ID == "EAN13_WEIGHT_PREFIX2X" || s.ID == "EAN13_PRICE_PREFIX02") continue;
    out.push_back(s.ID);
  }
  return out;
}

std::vector<std::string> nonBlankSymbologyIDs(std::span<const std::string> ids) {
  std::vector<std::string> out;
  for (const std::string& id : ids) {
    if (!TrimUnicodeSpace(id).empty()) out.push_back(id);
  }
  return out;
}

SettingsRepo::EnabledSymbologies SettingsRepo::EnabledBarcodeSymbologies(const Context& ctx, db::Querier& q) const {
  cachedSymbologies cached = barcodeSymbologyCache(*db_);
  if (cached.list) return {cached.list, std::nullopt};
  auto defaults = std::make_shared<const std::vector<std::string>>(DefaultEnabledBarcodeSymbologyIDs());
  auto stored = Get(ctx, q, kBarcodeSymbologiesKey);
  if (!stored) return {defaults, stored.error()};
  std::string value;
  if (*stored) {
    value = std::move(**stored);
  } else {
    auto created = GetOrCreate(ctx, q, kBarcodeSymbologiesKey, nlohmann::json(*defaults).dump());
    if (!created) return {defaults, created.error()};
    value = std::move(*created);
  }
  std::vector<std::string> ids;
  try {
    ids = nlohmann::json::parse(value).get<std::vector<std::string>>();
  } catch (const nlohmann::json::exception& e) {
    return {defaults, Errorf("parse setting {}: {}", kBarcodeSymbologiesKey, e.what())};
  }
  ids = nonBlankSymbologyIDs(ids);
  auto list = ids.empty() ? defaults : std::make_shared<const std::vector<std::string>>(std::move(ids));
  cacheEnabledSymbologies(*db_, cached.generation, list);
  return {list, std::nullopt};
}

}  // namespace cv::settings
