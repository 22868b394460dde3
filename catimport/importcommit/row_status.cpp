#include "catimport/importcommit/row_status.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "catimport/importpreview/preview_texts.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/db/db.h"
#include "internal/logging/logger.h"

namespace cv::importcommit {

std::vector<std::string> FixFieldsFor(std::string_view issue) {
  if (issue == "bad_price") return {"price"};
  if (issue == "missing_name") return {"name"};
  if (issue == "missing_name_and_bad_price") return {"name", "price"};
  return {};
}

namespace {

// Found only when the look-up answers yes: a failing look-up must not keep a
// row out of the import on its own.
bool found(const Result<bool>& r) { return r.has_value() && *r; }

}  // namespace

std::vector<RowView> StatusPass(const Context& ctx, db::DB& q, const catalog::CatalogRepo& repo,
                                importparse::ParseResult& parsed, const StatusPassInput& in) {
  const importpreview::Translator& t = *in.T;
  std::vector<RowView> rows;
  rows.reserve(parsed.Items.size());
  catalog::BarcodeRepo codes(q);
  // Generated SKUs must collide neither with each other nor with any code the file names.
  catalog::SKUSet planned;
  if (in.Preview) {
    for (const auto& it : parsed.Items) {
      if (!it.SKU.empty()) planned.insert(it.SKU.str());
      if (!it.Barcode.empty()) planned.insert(it.Barcode.str());
    }
  }
  for (size_t k = 0; k < parsed.Items.size(); ++k) {
    importparse::ImportItem& item = parsed.Items[k];
    RowView row;
    row.Item = &item;
    row.Idx = static_cast<int64_t>(k);
    row.Status = t.T("import.status.ok");
    row.Skipped = true;
    if (std::string reason = importpreview::importNameRuleReason(t, item); !reason.empty()) {
      row.Status = std::move(reason);
    } else if (auto e = in.Errors ? in.Errors->find(row.Idx) : RowErrors::const_iterator{};
               in.Errors && e != in.Errors->end()) {
      row.Status = e->second;
    } else if (!item.Issue.empty()) {
      row.Status = importpreview::translateImportIssue(t, item);
      row.FixFields = FixFieldsFor(item.Issue.view());
    } else {
      row.Skipped = false;
      if (!item.Barcode.empty() && found(codes.BarcodeExists(ctx, q, item.Barcode.view()))) {
        row.Skipped = true;
        row.Status = t.T("import.status.barcode_already_in_catalog");
      }
      if (!row.Skipped && !item.SKU.empty() && found(repo.SKUExists(ctx, q, item.SKU.view()))) {
        row.Skipped = true;
        row.Status = t.T("import.status.sku_already_in_catalog");
      }
      if (!row.Skipped && item.SKU.empty() && item.Barcode.empty() &&
          found(repo.ItemExistsByNameAndCategory(ctx, q, item.Name.view(), item.Department.view(),
                                                 item.Category.view()))) {
        row.Skipped = true;
        row.Status = t.T("import.status.name_already_in_catalog");
      }
      if (!row.Skipped && in.Preview) {
        auto warnings = importpreview::parseTimeImportWarnings(t, in.Locale, item);
        if (!warnings.empty()) {
          row.Warned = true;
          row.Status = fmt::format("{}", fmt::join(warnings, "; "));
        }
        if (item.SKU.empty()) {
          auto sku = repo.PreviewItemSKU(ctx, q, item.Department.view(), item.Category.view(), &planned);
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

int64_t CountReady(const std::vector<RowView>& rows) {
  int64_t n = 0;
  for (const auto& r : rows) n += r.Skipped ? 0 : 1;
  return n;
}

}  // namespace cv::importcommit
