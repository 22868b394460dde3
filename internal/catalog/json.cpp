/*
 * Builds ordered JSON objects from export rows and tax-code views, so keys come out in the order
 * written here. Each overload replaces what the target held, and optional fields pass through one
 * shared helper.
 */
#include "internal/catalog/json.h"

#include <nlohmann/json.hpp>

namespace cv::catalog {

namespace {

// An empty optional becomes an explicit null, so its key is still written. A present zero stays 0,
// which keeps "no takeaway rate" apart from a rate of 0.
template <class T>
nlohmann::ordered_json orNull(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const ExportRow& r) {
  j = nlohmann::ordered_json{
      {"name", r.Name},
      {"sku", r.SKU},
      {"barcode", r.Barcode},
      {"price_minor", r.PriceMinor},
      {"category", r.Category},
      {"description", r.Description},
      {"is_weighed", r.IsWeighed},
      {"stock", r.Stock},
      {"is_active", r.IsActive},
      {"tax_rate_bp", r.TaxRateBP},
      {"has_tax", r.HasTax},
      {"takeaway_rate_bp", r.TakeawayRateBP},
      {"has_takeaway", r.HasTakeaway},
      {"net_quantity_value", orNull(r.NetQuantityValue)},
      {"net_quantity_unit", orNull(r.NetQuantityUnit)},
      {"age_restricted", r.AgeRestricted},
      {"item_type", r.ItemType},
      {"reorder_level", r.ReorderLevel},
  };
}

void to_json(nlohmann::ordered_json& j, const TaxCodeView& v) {
  j = nlohmann::ordered_json{
      {"id", v.ID},
      {"name", v.Name},
      {"rate_bp", v.RateBP},
      {"takeaway_rate_bp", orNull(v.TakeawayRateBP)},
      {"is_active", v.IsActive},
  };
}

}  // namespace cv::catalog
