#include "internal/catalog/code_lookups.h"

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "catimport/barcode/barcode.h"
#include "internal/db/sql_lists.h"
#include "internal/settings/settings_repo.h"

namespace cv::catalog {

namespace {

struct codeHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
// Codes read from the catalogue, asked by the file's views without a copy.
using codeSet = std::unordered_set<std::string, codeHash, std::equal_to<>>;

// What column of table holds of the texts in lists, compared exactly; a
// table that holds no more codes than the lists answers with every code it
// holds (read whole: one pass and no list to bind or sort, which is a first
// import into a new shop). A bigger one is asked a few hundred codes per
// statement. The names are this file's own constants.
Result<codeSet> foundAmong(const Context& ctx, db::Querier& q, std::string_view table, std::string_view column,
                           std::initializer_list<std::span<const std::string_view>> lists) {
  size_t total = 0;
  for (const auto& l : lists) total += l.size();
  codeSet found;
  if (total == 0) return found;
  {
    auto rows = q.Query(ctx, fmt::format("SELECT {1} FROM {0} WHERE {1} IS NOT NULL LIMIT ?", table, column),
                        static_cast<int64_t>(total) + 1);
    if (!rows) return Fail(rows.error());
    size_t read = 0;
    while (rows->Next()) {
      std::string v;
      if (auto s = rows->Scan(v); !s) return Fail(s.error());
      found.insert(std::move(v));
      ++read;
    }
    if (auto st = rows->Err(); !st) return Fail(st.error());
    if (read <= total) return found;
  }
  found.clear();
  const std::string select = fmt::format("SELECT {1} FROM {0} WHERE {1} IN (", table, column);
  for (const auto& l : lists) {
    auto st = db::ForEachIDChunk(l, [&](std::span<const std::string_view> chunk) -> Status {
      db::Placeholders p = db::inPlaceholders(chunk);
      auto rows = q.Query(ctx, select + p.text + ")", p.args);
      if (!rows) return Fail(rows.error());
      while (rows->Next()) {
        std::string v;
        if (auto s = rows->Scan(v); !s) return Fail(s.error());
        found.insert(std::move(v));
      }
      return rows->Err();
    });
    if (!st) return Fail(st.error());
  }
  return found;
}

}  // namespace

Result<std::vector<bool>> SKUsExist(const Context& ctx, db::Querier& q, std::span<const std::string_view> skus) {
  auto found = foundAmong(ctx, q, "items", "sku", {skus});
  if (!found) return Fail(Wrap(found.error(), "skus exist"));
  std::vector<bool> out;
  out.reserve(skus.size());
  for (const auto& s : skus) out.push_back(found->contains(s));
  return out;
}

Result<std::vector<bool>> BarcodesExist(const Context& ctx, db::Querier& q, const BarcodeRepo& repo,
                                        std::span<const std::string_view> codes) {
  // As BarcodeExists: the code itself, else the lookup key its symbology
  // gives it (only a scale label's differs), against both owners of barcodes.
  auto enabled = repo.settings().EnabledBarcodeSymbologies(ctx, q);
  const auto ids = enabled.ids ? enabled.ids
                               : std::make_shared<const std::vector<std::string>>(
                                     settings::DefaultEnabledBarcodeSymbologyIDs());
  // The lookup keys that differ from their codes, and whose code each is.
  std::vector<std::string> keys;
  std::vector<size_t> key_of;
  const barcode::Registry& registry = barcode::Shared();
  for (size_t i = 0; i < codes.size(); ++i) {
    if (auto key = registry.ScaleLabelKey(*ids, codes[i]); key && *key != codes[i]) {
      keys.push_back(std::move(*key));
      key_of.push_back(i);
    }
  }
  const std::vector<std::string_view> key_views(keys.begin(), keys.end());
  codeSet found;
  for (const char* table : {"item_barcodes", "variant_barcodes"}) {
    auto got = foundAmong(ctx, q, table, "barcode", {codes, key_views});
    if (!got) return Fail(Wrap(got.error(), "barcodes exist"));
    found.merge(*got);
  }
  std::vector<bool> out;
  out.reserve(codes.size());
  for (const auto& c : codes) out.push_back(found.contains(c));
  for (size_t k = 0; k < keys.size(); ++k) {
    if (found.contains(keys[k])) out[key_of[k]] = true;
  }
  return out;
}

}  // namespace cv::catalog
