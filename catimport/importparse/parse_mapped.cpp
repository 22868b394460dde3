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
  // Shopify keeps the variant's own values in columns of their own.
  const int category_col = shopify && cols.category < 0 ? cols.shopify_type : cols.category;
  const int price_col = shopify && cols.price < 0 ? cols.variant_price : cols.price;
  const int barcode_col = shopify && cols.barcode < 0 ? cols.variant_barcode : cols.barcode;
  const int sku_col = shopify && cols.sku < 0 ? cols.variant_sku : cols.sku;
  const int stock_col = shopify && cols.stock < 0 ? cols.variant_stock : cols.stock;
  const BarcodeMatcher barcodes(enabled);
  const RowSettings settings{.format = format, .decimals = decimals, .barcodes = &barcodes, .texts = &out.Texts};

  out.Format = format;
  out.StockColumn = stock_col >= 0 || cols.track_stock >= 0;
  ItemNumberBarcodes numbers(item_numbers_as_barcodes);
  std::string group_handle, group_name, group_category;
  auto cell = [&record](int c) -> std::string_view {
    if (c < 0 || static_cast<size_t>(c) >= record.size()) return {};
    return trimSpace(record[static_cast<size_t>(c)]);
  };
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

    // Views into the record, or into the product group's own copies, which
    // change only when a record starts another group.
    std::string_view name = StripCSVDefuse(cell(cols.name));
    std::string_view category = StripCSVDefuse(cell(category_col));
    cells.price = cells.price_shown = cell(price_col);

    if (shopify) {
      std::string_view handle = cell(cols.handle);
      if (!handle.empty() && handle == group_handle && name.empty()) {
        name = group_name;
        if (category.empty()) category = group_category;
      }
      // An image-only record of a product: nothing to import.
      if (cell(cols.name).empty() && cell(cols.variant_sku).empty() && cells.price.empty()) continue;
      if (handle != group_handle) {
        group_handle.assign(handle);
        group_name.assign(name);
        group_category.assign(category);
        name = group_name;
        category = group_category;
      }
    }

    cells.name = name;
    cells.category = category;
    cells.barcode = StripCSVDefuse(cell(barcode_col));
    cells.sku = StripCSVDefuse(cell(sku_col));
    cells.department = cell(cols.department);
    cells.description = StripCSVDefuse(cell(cols.description));
    cells.weighed = cell(cols.weighed);
    cells.age_restricted = cell(cols.age_restricted);
    cells.item_type = cell(cols.item_type);
    cells.variation = cell(cols.variation);
    cells.stock = cell(stock_col);
    cells.track_stock = cell(cols.track_stock);
    cells.reorder_level = cell(cols.reorder_level);
    cells.reorder_alert = cell(cols.reorder_alert);
    cells.tax = cell(cols.tax);
    cells.takeaway_tax = cell(cols.takeaway_tax);
    cells.net_quantity = cell(cols.net_quantity);
    cells.net_quantity_unit = cell(cols.net_quantity_unit);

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
