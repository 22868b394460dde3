#include "catimport/importcommit/row_status.h"

#include <optional>
#include <span>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "catimport/importparse/large_array.h"
#include "catimport/importpreview/preview_texts.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/catalog/code_lookups.h"
#include "internal/db/db.h"
#include "internal/logging/logger.h"

namespace cv::importcommit {

std::vector<std::string> FixFieldsFor(std::string_view issue) {
  if (issue == "bad_price" || issue == "price_decimals") return {"price"};
  if (issue == "missing_name") return {"name"};
  if (issue == "missing_name_and_bad_price" || issue == "missing_name_and_price_decimals") return {"name", "price"};
  return {};
}

namespace {

// Found only when the look-up answers yes: a failing look-up must not keep a
// row out of the import on its own.
bool found(const Result<bool>& r) { return r.has_value() && *r; }

}  // namespace

RowViews StatusPass(const Context& ctx, db::DB& q, const catalog::CatalogRepo& repo, importparse::ParseResult& parsed,
                    const StatusPassInput& in) {
  const importpreview::Translator& t = *in.T;
  RowViews rows;
  catalog::BarcodeRepo codes(q);
  // Generated SKUs must collide neither with each other nor with any code the
  // file names: the file's codes are gathered for the first row that needs one.
  catalog::SKUSet planned;
  bool planned_filled = false;
  auto plannedCodes = [&]() -> catalog::SKUSet* {
    if (!planned_filled) {
      for (const auto& it : parsed.Items) {
        if (!it.SKU.empty()) planned.insert(it.SKU.str());
        if (!it.Barcode.empty()) planned.insert(it.Barcode.str());
      }
      planned_filled = true;
    }
    return &planned;
  };
  // The file's barcodes and SKUs are looked up together before the rows, and
  // their lists are gone before the rows are built; a failed batch leaves each
  // row to its own look-up.
  std::optional<std::vector<bool>> barcode_found, sku_found;
  {
    // The barcodes, then the SKUs, in one list.
    importparse::LargeVector<std::string_view> asked;
    asked.reserve(2 * parsed.Items.size());
    for (const auto& it : parsed.Items) {
      if (it.Issue.empty() && !it.Barcode.empty()) asked.push_back(it.Barcode.view());
    }
    const size_t barcode_count = asked.size();
    for (const auto& it : parsed.Items) {
      if (it.Issue.empty() && !it.SKU.empty()) asked.push_back(it.SKU.view());
    }
    const std::span<const std::string_view> all(asked);
    if (auto got = catalog::BarcodesExist(ctx, q, codes, all.first(barcode_count))) barcode_found = std::move(*got);
    if (auto got = catalog::SKUsExist(ctx, q, all.subspan(barcode_count))) sku_found = std::move(*got);
  }
  size_t next_barcode = 0, next_sku = 0;
  const std::string ok = t.T("import.status.ok");
  // The first row to be imported with each barcode keeps it; a later row of
  // the file with the same barcode is imported without it, and says so.
  std::map<std::string, std::string, std::less<>> barcode_first;
  for (size_t k = 0; k < parsed.Items.size(); ++k) {
    importparse::ImportItem& item = parsed.Items[k];
    // This row's answers from the batches, taken in the order they were asked.
    std::optional<bool> batch_barcode, batch_sku;
    if (item.Issue.empty()) {
      if (!item.Barcode.empty() && barcode_found && next_barcode < barcode_found->size()) {
        batch_barcode = (*barcode_found)[next_barcode++];
      }
      if (!item.SKU.empty() && sku_found && next_sku < sku_found->size()) batch_sku = (*sku_found)[next_sku++];
    }
    RowView row;
    row.Item = &item;
    row.Idx = static_cast<int64_t>(k);
    row.Status = ok;
    row.Skipped = true;
    if (std::string reason = importpreview::importNameRuleReason(t, item); !reason.empty()) {
      row.Status = std::move(reason);
    } else if (auto e = in.Errors ? in.Errors->find(row.Idx) : RowErrors::const_iterator{};
               in.Errors && e != in.Errors->end()) {
      row.Status = e->second;
    } else if (!item.Issue.empty()) {
      row.Status = importpreview::translateImportIssue(t, item);
      row.FixFields = FixFieldsFor(item.Issue.view());
    } else if (!item.StockIssue.empty()) {
      row.Status = importpreview::translateStockIssue(t, item);
    } else {
      row.Skipped = false;
      if (!item.Barcode.empty() &&
          (batch_barcode ? *batch_barcode : found(codes.BarcodeExists(ctx, q, item.Barcode.view())))) {
        row.Skipped = true;
        row.Status = t.T("import.status.barcode_already_in_catalog");
      }
      if (!row.Skipped && !item.SKU.empty() &&
          (batch_sku ? *batch_sku : found(repo.SKUExists(ctx, q, item.SKU.view())))) {
        row.Skipped = true;
        row.Status = t.T("import.status.sku_already_in_catalog");
      }
      if (!row.Skipped && item.SKU.empty() && item.Barcode.empty() &&
          found(repo.ItemExistsByNameAndCategory(ctx, q, item.Name.view(), item.Department.view(),
                                                 item.Category.view()))) {
        row.Skipped = true;
        row.Status = t.T("import.status.name_already_in_catalog");
      }
      std::string repeated;
      if (!row.Skipped && !item.Barcode.empty()) {
        auto [first, added] = barcode_first.emplace(item.Barcode.str(), item.Name.str());
        if (!added) repeated = t.Tf("import.status.barcode_repeated_in_file", {first->second});
      }
      if (!row.Skipped && in.Preview) {
        auto warnings = importpreview::parseTimeImportWarnings(t, in.Locale, item);
        if (!repeated.empty()) warnings.insert(warnings.begin(), repeated);
        if (!warnings.empty()) {
          row.Warned = true;
          row.Status = fmt::format("{}", fmt::join(warnings, "; "));
        }
        if (item.SKU.empty()) {
          auto sku = repo.PreviewItemSKU(ctx, q, item.Department.view(), item.Category.view(), plannedCodes());
          if (!sku) {
            logging::L().Warnf("[import] preview sku for row {}: {}", k, sku.error());
          } else {
            row.GeneratedSKU = *sku;
            planned.insert(*sku);
          }
        }
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

int64_t CountReady(const RowViews& rows) {
  int64_t n = 0;
  for (const auto& r : rows) n += r.Skipped ? 0 : 1;
  return n;
}

}  // namespace cv::importcommit
