/*
 * Reads the shop's seller details from the settings and turns them, and a sale's tax bands, into
 * JSON and back. The bands themselves come from pos::StoredSaleBands; vatBreakdown just passes
 * them on. The writers keep their keys in a fixed order. The readers answer text that does not
 * parse with empty details or no bands, and a field of the wrong type with an empty string or
 * zero.
 */
#include "internal/pages/papers/vat_breakdown.h"

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/db/db.h"
#include "internal/pages/deps.h"
#include "internal/pos/sale_bands.h"
#include "internal/sales/sale_detail_repo.h"
#include "internal/settings/settings_repo.h"

namespace cv::pages::papers {

sellerSettings sellerConfig(const Context& ctx, const Deps& deps) {
  sellerSettings out;
  if (!deps.Db) return out;
  // The three keys in one read; a failed read leaves the seller unset.
  static constexpr std::string_view kKeys[] = {"invoice.seller_name", "invoice.seller_address",
                                               "invoice.seller_vat_no"};
  auto stored = settings::SettingsRepo(*deps.Db).GetMany(ctx, *deps.Db, kKeys);
  if (!stored) return out;
  auto trimmed = [&](std::string_view key) {
    auto it = stored->find(std::string(key));
    return it == stored->end() ? std::string() : std::string(TrimUnicodeSpace(it->second));
  };
  out.Seller.Name = trimmed(kKeys[0]);
  out.Seller.Address = trimmed(kKeys[1]);
  out.Seller.VATNo = trimmed(kKeys[2]);
  // Judged after trimming, so a name of spaces leaves invoicing off; address and VAT number have
  // no say.
  out.Configured = !out.Seller.Name.empty();
  return out;
}

std::vector<vatBand> vatBreakdown(const sales::SaleDetail& s) { return pos::StoredSaleBands(s); }

std::string sellerJSON(const invoiceSeller& s) {
  // The ordered type keeps the keys as listed; plain nlohmann::json would sort them by name.
  nlohmann::ordered_json j = {{"name", s.Name}, {"address", s.Address}, {"vat_no", s.VATNo}};
  return j.dump();
}

invoiceSeller sellerFromJSON(std::string_view text) {
  // The false turns parse exceptions off: bad text becomes a discarded value, which fails
  // is_object below.
  auto j = nlohmann::json::parse(text, nullptr, false);
  invoiceSeller out;
  if (!j.is_object()) return out;
  auto str = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  out.Name = str("name");
  out.Address = str("address");
  out.VATNo = str("vat_no");
  return out;
}

std::string vatBandsJSON(const std::vector<vatBand>& bands) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& b : bands) {
    arr.push_back({{"rate_bp", b.RateBP}, {"net", b.Net}, {"tax", b.Tax}, {"gross", b.Gross}});
  }
  return arr.dump();
}

std::vector<vatBand> vatBandsFromJSON(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  std::vector<vatBand> out;
  if (!j.is_array()) return out;
  auto num = [](const nlohmann::json& o, const char* key) -> int64_t {
    auto it = o.find(key);
    // Integers only: 12.5 or "12" reads as 0, and the band is still kept.
    return it != o.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
  };
  for (const auto& o : j) {
    if (!o.is_object()) continue;
    out.push_back({num(o, "rate_bp"), num(o, "net"), num(o, "tax"), num(o, "gross")});
  }
  return out;
}

}  // namespace cv::pages::papers
