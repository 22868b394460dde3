#include "internal/catalog/code_lookups.h"

#include <memory>
#include <string_view>
#include <unordered_set>

#include "catimport/barcode/barcode.h"
#include "internal/db/sql_lists.h"
#include "internal/settings/settings_repo.h"

namespace cv::catalog {

namespace {

// The texts among texts that select finds, compared exactly: select ends in
// "IN (", and each chunk's placeholders and the closing parenthesis follow.
Result<std::unordered_set<std::string>> foundAmong(const Context& ctx, db::Querier& q, std::string_view select,
                                                   std::span<const std::string> texts) {
  std::unordered_set<std::string> found;
  auto st = db::ForEachIDChunk(texts, [&](std::span<const std::string> chunk) -> Status {
    db::Placeholders p = db::inPlaceholders(chunk);
    auto rows = q.Query(ctx, std::string(select) + p.text + ")", p.args);
    if (!rows) return Fail(rows.error());
    while (rows->Next()) {
      std::string v;
      if (auto s = rows->Scan(v); !s) return Fail(s.error());
      found.insert(std::move(v));
    }
    return rows->Err();
  });
  if (!st) return Fail(st.error());
  return found;
}

}  // namespace

Result<std::vector<bool>> SKUsExist(const Context& ctx, db::Querier& q, std::span<const std::string> skus) {
  auto found = foundAmong(ctx, q, "SELECT sku FROM items WHERE sku IN (", skus);
  if (!found) return Fail(Wrap(found.error(), "skus exist"));
  std::vector<bool> out;
  out.reserve(skus.size());
  for (const auto& s : skus) out.push_back(found->contains(s));
  return out;
}

Result<std::vector<bool>> BarcodesExist(const Context& ctx, db::Querier& q, const BarcodeRepo& repo,
                                        std::span<const std::string> codes) {
  // As BarcodeExists: the code itself, else the lookup key its symbology
  // gives it, against both owners of barcodes.
  auto enabled = repo.settings().EnabledBarcodeSymbologies(ctx, q);
  const auto ids = enabled.ids ? enabled.ids
                               : std::make_shared<const std::vector<std::string>>(
                                     settings::DefaultEnabledBarcodeSymbologyIDs());
  std::vector<std::string> keys(codes.size());
  std::vector<std::string> wanted(codes.begin(), codes.end());
  for (size_t i = 0; i < codes.size(); ++i) {
    if (auto d = barcode::Default().Match(*ids, codes[i]); d && d->LookupKey != codes[i]) {
      keys[i] = d->LookupKey;
      wanted.push_back(d->LookupKey);
    }
  }
  std::unordered_set<std::string> found;
  for (const char* select : {"SELECT barcode FROM item_barcodes WHERE barcode IN (",
                             "SELECT barcode FROM variant_barcodes WHERE barcode IN ("}) {
    auto got = foundAmong(ctx, q, select, wanted);
    if (!got) return Fail(Wrap(got.error(), "barcodes exist"));
    found.merge(*got);
  }
  std::vector<bool> out;
  out.reserve(codes.size());
  for (size_t i = 0; i < codes.size(); ++i) {
    out.push_back(found.contains(codes[i]) || (!keys[i].empty() && found.contains(keys[i])));
  }
  return out;
}

}  // namespace cv::catalog
