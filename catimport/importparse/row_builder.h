#pragma once
// The row rules that the CSV parse and the workbook parse share: the field
// keys resolved to columns once per file, and one row's cells turned into an
// ImportItem with its issue codes. Used only by this package.

#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "catimport/importparse/field_parsers.h"
#include "catimport/importparse/headers.h"
#include "catimport/importparse/import_item.h"

namespace cv::importparse {

// The column of each field key, -1 for none.
struct Columns {
  int name = -1, price = -1, sku = -1, barcode = -1, category = -1, department = -1, description = -1;
  int weighed = -1, age_restricted = -1, item_type = -1, stock = -1, track_stock = -1;
  int reorder_level = -1, reorder_alert = -1, tax = -1, takeaway_tax = -1;
  int net_quantity = -1, net_quantity_unit = -1, variation = -1, token = -1, handle = -1;
  int option1_value = -1, option2_value = -1, option3_value = -1;
  int variant_sku = -1, variant_price = -1, variant_barcode = -1, variant_stock = -1, shopify_type = -1;
  int item_id = -1, variant_id = -1;

  static Columns From(const ColumnIndex& idx);
  // The columns of the keys that sourceExternalID reads.
  int ByKey(std::string_view key) const;
};

// The settings of one parse.
struct RowSettings {
  std::string_view format;
  int decimals = 2;
  const BarcodeMatcher* barcodes = nullptr;
  TextArena* texts = nullptr;  // the result's, where the item's texts go
};

// The cells of one row, trimmed, as a reader found them.
struct RowCells {
  std::string_view name, category, sku, barcode, department, description;
  std::string_view weighed, age_restricted, item_type, variation;
  std::string_view price;        // the text the price is read from
  std::string_view price_shown;  // the text an unreadable price is reported with
  std::string_view stock, track_stock, reorder_level, reorder_alert;
  // The stock text is a value a workbook stored, whose "." is always a
  // decimal point: it is read as it stands (1.234 kg stays 1.234).
  bool stock_stored = false;
  std::string_view tax, takeaway_tax, net_quantity, net_quantity_unit;
};

// Sets every cell of one row from its column of cols (-1: empty). A reader's
// row answers three questions of a column c, each trimmed and "" for none:
// Text(c), the text as the file shows it; Typed(c), the text of a field an
// operator types (a name, a code, a description), which a CSV export of ours
// may have guarded against spreadsheet formulas; and Number(c, stored), the
// text a number is read from, with whether the file stored it as a number.
template <class Row>
void ReadCells(RowCells& cells, const Columns& cols, const Row& row) {
  bool stored = false;
  cells.name = row.Typed(cols.name);
  cells.category = row.Typed(cols.category);
  cells.sku = row.Typed(cols.sku);
  cells.barcode = row.Typed(cols.barcode);
  cells.description = row.Typed(cols.description);
  cells.department = row.Text(cols.department);
  cells.weighed = row.Text(cols.weighed);
  cells.age_restricted = row.Text(cols.age_restricted);
  cells.item_type = row.Text(cols.item_type);
  cells.variation = row.Text(cols.variation);
  cells.price = row.Number(cols.price, stored);
  cells.price_shown = row.Text(cols.price);
  cells.stock = row.Number(cols.stock, cells.stock_stored);
  cells.track_stock = row.Text(cols.track_stock);
  cells.reorder_level = row.Number(cols.reorder_level, stored);
  cells.reorder_alert = row.Text(cols.reorder_alert);
  cells.tax = row.Text(cols.tax);
  cells.takeaway_tax = row.Text(cols.takeaway_tax);
  cells.net_quantity = row.Number(cols.net_quantity, stored);
  cells.net_quantity_unit = row.Text(cols.net_quantity_unit);
}

// Fills a fresh item (built in place in the result) from one row, all but the
// item-number barcode; the external id and row number are the caller's.
void BuildItem(ImportItem& item, const RowCells& cells, const RowSettings& settings);

// Item numbers turned into barcodes, once each per file.
class ItemNumberBarcodes {
 public:
  explicit ItemNumberBarcodes(bool on) : on_(on) {}
  void Apply(ImportItem& item, const BarcodeMatcher& barcodes, TextArena& texts);

 private:
  bool on_;
  std::unordered_set<std::string> used_;
};

}  // namespace cv::importparse
