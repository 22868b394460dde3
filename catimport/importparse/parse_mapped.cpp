#include "catimport/importparse/parse_mapped.h"

#include <fmt/format.h>

#include "catimport/csv/csv.h"
#include "catimport/importparse/field_parsers.h"
#include "catimport/importparse/row_builder.h"
#include "catimport/importparse/text.h"
#include "internal/base/text.h"

namespace cv::importparse {

const Error ErrNoNameColumn("no name column recognised — is this a catalog export?");

namespace {

constexpr size_t kSniffBytes = 65536;

// One CSV record as ReadCells reads it: every value is text, and the typed
// ones lose the formula guard of our own exports.
struct CSVRow {
  const std::vector<std::string>& record;
  std::string_view Text(int c) const {
    if (c < 0 || static_cast<size_t>(c) >= record.size()) return {};
    return trimSpace(record[static_cast<size_t>(c)]);
  }
  std::string_view Typed(int c) const { return StripCSVDefuse(Text(c)); }
  std::string_view Number(int c, bool& stored) const {
    stored = false;
    return Text(c);
  }
};

}  // namespace

Status ParseMapped(upload::Reader& upload, const Mapping* mapping, int decimals, std::span<const std::string> enabled,
                   bool item_numbers_as_barcodes, ParseResult& out) {
  out = ParseResult{};
  std::string head(kSniffBytes, '\0');
  auto got = upload::ReadFull(upload, std::span<char>(head.data(), head.size()));
  if (!got) return Fail(Wrap(got.error(), "read header"));
  head.resize(*got);
  if (std::string_view(head).starts_with(kBOM)) head.erase(0, kBOM.size());
  const char delimiter = sniffDelimiter(head);
  csv::Reader reader(upload, {.delimiter = delimiter}, std::move(head));

  std::vector<std::string> record;
  if (auto st = reader.Read(record); !st) return Fail(Wrap(st.error(), "read header"));
  if (!record.empty() && std::string_view(record[0]).starts_with(kBOM)) record[0].erase(0, kBOM.size());
  const std::string format = DetectFormat(record);
  auto idx = mappedIndex(record, format, mapping);
  if (!idx) return Fail(idx.error());
  if (!idx->contains("name")) return Fail(ErrNoNameColumn);

  const Columns cols = Columns::From(*idx);
  const bool shopify = format == "shopify";
  // The columns the cells are read from: Shopify keeps the variant's own
  // values in columns of their own.
  Columns cells_at = cols;
  if (shopify) {
    if (cells_at.category < 0) cells_at.category = cols.shopify_type;
    if (cells_at.price < 0) cells_at.price = cols.variant_price;
    if (cells_at.barcode < 0) cells_at.barcode = cols.variant_barcode;
    if (cells_at.sku < 0) cells_at.sku = cols.variant_sku;
    if (cells_at.stock < 0) cells_at.stock = cols.variant_stock;
  }
  const BarcodeMatcher barcodes(enabled);
  const RowSettings settings{.format = format, .decimals = decimals, .barcodes = &barcodes, .texts = &out.Texts};

  out.Format = format;
  out.StockColumn = cells_at.stock >= 0 || cols.track_stock >= 0;
  out.PriceColumn = cells_at.price >= 0;
  ItemNumberBarcodes numbers(item_numbers_as_barcodes);
  std::string group_handle, group_name, group_category;
  const CSVRow row_cells{record};
  auto cell = [&row_cells](int c) { return row_cells.Text(c); };
  const std::function<std::string_view(std::string_view)> external_cell = [&](std::string_view key) {
    return cell(cols.ByKey(key));
  };
  // Made once: every one of its cells is set again for each record below,
  // which spares clearing the whole set per row.
  RowCells cells;
  int64_t row = 1;
  for (;;) {
    if (auto st = reader.Read(record); !st) {
      if (Is(st.error(), upload::ErrEOF)) return Ok();
      return Fail(Wrap(st.error(), fmt::format("row {}", out.Items.size() + 2)));
    }
    ++row;

    ReadCells(cells, cells_at, row_cells);
    if (shopify) {
      // The name and category are views into the record, or into the
      // product group's own copies, which change only when a record starts
      // another group.
      std::string_view handle = cell(cols.handle);
      if (!handle.empty() && handle == group_handle && cells.name.empty()) {
        cells.name = group_name;
        if (cells.category.empty()) cells.category = group_category;
      }
      // An image-only record of a product: nothing to import.
      if (cell(cols.name).empty() && cell(cols.variant_sku).empty() && cells.price.empty()) continue;
      if (handle != group_handle) {
        group_handle.assign(handle);
        group_name.assign(cells.name);
        group_category.assign(cells.category);
        cells.name = group_name;
        cells.category = group_category;
      }
    }

    ImportItem& item = out.Items.emplace_back();
    BuildItem(item, cells, settings);
    item.Row = row;
    item.ExternalID = out.Texts.Store(sourceExternalID(format, external_cell));
    if (shopify && !item.Name.empty()) {
      std::string named = item.Name.str();
      for (int c : {cols.option1_value, cols.option2_value, cols.option3_value}) {
        std::string_view v = StripCSVDefuse(cell(c));
        if (!v.empty() && !EqualFoldASCII(v, "default title")) {
          named.push_back(' ');
          named.append(v);
        }
      }
      if (named.size() != item.Name.size()) item.Name = out.Texts.Store(named);
    }
    numbers.Apply(item, barcodes, out.Texts);
  }
}

}  // namespace cv::importparse
