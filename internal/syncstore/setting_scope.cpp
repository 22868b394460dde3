/*
 * Sorts a settings key by asking the till-local test first and then trying the shop-wide prefixes
 * in turn; a key that neither claims, or an empty one, is unlisted.
 */
#include "internal/syncstore/setting_scope.h"

#include "internal/syncstore/admin_bundle.h"

namespace cv::syncstore {

// The size must match the list: missing entries would be empty views, and every key starts with an
// empty one.
const std::array<std::string_view, 27> shopWideSettingPrefixes = {
    "registration.stopped", "store.", "shop.", "sale.", "pos.", "payments.", "invoice.", "receipt.", "fiscal.",
    "sales_mirror.", "kiosk.", "auth.", "reports.", "update.", "setup.", "barcode_enabled_symbologies",
    "catalog_import_barcode_from_sku_default", "catalog_pre_pack_unit_price_enabled",
    "catalog.seeded_gift_voucher_item_id", "catalog.seeded_gift_voucher_item_name", "marketplace.store_id",
    "marketplace.merchant_id", "marketplace.telemetry_opt_in", "till.name", "menu.", "lan_discovery.", "tour.",
};

SettingScope ScopeOfSetting(std::string_view key) {
  if (key.empty()) return SettingScope::kUnlisted;
  if (isTillLocalSetting(key)) return SettingScope::kTillLocal;
  for (std::string_view p : shopWideSettingPrefixes) {
    if (key.starts_with(p)) return SettingScope::kShopWide;
  }
  return SettingScope::kUnlisted;
}

}  // namespace cv::syncstore
