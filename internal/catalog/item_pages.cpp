// What the catalogue screen's cards show of a page's items, in one read.
#include "internal/catalog/item_pages.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <tuple>

#include "internal/catalog/catalog_internal.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/db/db.h"

namespace cv::catalog {

namespace {

std::string textOf(const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// A card's codes ([code, primary] rows) and variants ([id, name, price,
// code] rows) as SQLite's JSON arrays give them (NULL for none), in the
// card's order.
Status cardLists(const std::string& codes, const std::string& variants, ItemCard& card) {
  auto code_rows = nlohmann::json::parse(codes.empty() ? "[]" : codes, nullptr, false);
  auto variant_rows = nlohmann::json::parse(variants.empty() ? "[]" : variants, nullptr, false);
  if (!code_rows.is_array() || !variant_rows.is_array()) return Fail(Error("unreadable lists"));
  std::vector<std::pair<bool, std::string>> keyed;
  for (const auto& c : code_rows) {
    if (!c.is_array() || c.size() != 2) return Fail(Error("unreadable barcode row"));
    keyed.emplace_back(c[1].is_number() && c[1].get<double>() != 0, textOf(c[0]));
  }
  // The primary code first, then by code.
  std::sort(keyed.begin(), keyed.end(),
            [](const auto& a, const auto& b) { return std::tie(b.first, a.second) < std::tie(a.first, b.second); });
  for (auto& [primary, code] : keyed) card.Barcodes.push_back(std::move(code));
  for (const auto& v : variant_rows) {
    if (!v.is_array() || v.size() != 4) return Fail(Error("unreadable variant row"));
    card.Variants.push_back({.ID = textOf(v[0]),
                             .Name = textOf(v[1]),
                             .Barcode = textOf(v[3]),
                             .PriceMinor = v[2].is_number_integer() ? v[2].get<int64_t>() : 0});
  }
  std::stable_sort(card.Variants.begin(), card.Variants.end(),
                   [](const VariantView& a, const VariantView& b) { return a.Name < b.Name; });
  return Ok();
}

}  // namespace

Result<std::map<std::string, ItemCard>> CatalogRepo::ItemCardsOf(const Context& ctx, db::Querier& q,
                                                                 std::span<const std::string> ids) const {
  // Each of a card's lists comes as one JSON array of its item's rows, put in
  // order here: one statement for a page, where a statement for each of the
  // card's attributes cost more than the rest of the page's reads together.
  static const std::string sql = fmt::format(
      "SELECT i.id, "
      "(SELECT json_group_array(json_array(b.barcode, b.is_primary = 1)) FROM item_barcodes b WHERE b.item_id = i.id), "
      "(SELECT json_group_array(json_array(v.id, v.name, v.price, "
      "COALESCE((SELECT vb.barcode FROM variant_barcodes vb WHERE vb.variant_id = v.id "
      "ORDER BY vb.is_primary DESC, vb.barcode LIMIT 1), ''))) "
      "FROM item_variants v WHERE v.item_id = i.id AND v.is_active = 1), "
      "COALESCE((SELECT m.path FROM item_images m WHERE m.item_id = i.id AND m.role = 'thumbnail'), ''), "
      "COALESCE(i.icon, ''), COALESCE(i.updated_at, ''), COALESCE({}, i.base_price) "
      "FROM items i WHERE i.id IN (SELECT value FROM json_each(?))",
      kItemPriceInForceSQL);
  auto rows = q.Query(ctx, sql, nlohmann::json(std::vector<std::string>(ids.begin(), ids.end())).dump());
  if (!rows) return Fail(Wrap(rows.error(), "item cards"));
  std::map<std::string, ItemCard> out;
  while (rows->Next()) {
    std::string id;
    std::optional<std::string> codes, variants;  // NULL: none
    ItemCard card;
    if (auto st = rows->Scan(id, codes, variants, card.Thumb, card.Icon, card.UpdatedAt, card.Price); !st) {
      return Fail(Wrap(st.error(), "item cards"));
    }
    if (auto st = cardLists(codes.value_or(""), variants.value_or(""), card); !st) return Fail(Wrap(st.error(), "item cards: item " + id));
    out.emplace(std::move(id), std::move(card));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "item cards"));
  return out;
}

}  // namespace cv::catalog
