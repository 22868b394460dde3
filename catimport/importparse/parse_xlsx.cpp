/*
 * Turns the first worksheet into import items, with every check on the sheet as a whole made
 * before the first row is built. ParseXLSXMapped opens the workbook, reads the sheet as two
 * parallel grids (texts as displayed, values as stored), settles format and column index from row
 * 0, and lets rejectMergedCells refuse the sheet. Rows that are not blank then pass through
 * SheetRow, ReadCells and BuildItem, with ItemNumberBarcodes last. Column indexes are 0-based,
 * while merged ranges and sheet rows count from 1, so the merge helpers convert between the two.
 */
#include "catimport/importparse/parse_xlsx.h"

#include <algorithm>
#include <climits>

#include "catimport/importparse/field_parsers.h"
#include "catimport/importparse/parse_mapped.h"
#include "catimport/importparse/row_builder.h"
#include "catimport/importparse/text.h"
#include "catimport/zip/zip.h"
#include "internal/base/text.h"

namespace cv::importparse {

const Error ErrMergedCells("this workbook uses merged cells, which cannot be read reliably");
const Error ErrWorkbookTooLarge("the workbook is larger than the import reads");
const Error ErrShopifyWorkbook("shopify catalog exports as .xlsx are not supported — upload the .csv export instead");

namespace {

// More parts than any workbook has: an archive of other things.
constexpr int64_t kMaxWorkbookEntries = 10000;

// A missing column (-1) and a row that ends before column c both read as empty, so callers need no
// bounds checks. The result is a view into row and must not outlive it.
std::string_view cellOf(const std::vector<std::string>& row, int c) {
  if (c < 0 || static_cast<size_t>(c) >= row.size()) return {};
  return trimSpace(row[static_cast<size_t>(c)]);
}

bool blankRow(const std::vector<std::string>& row) {
  return std::all_of(row.begin(), row.end(), [](const std::string& c) { return trimSpace(c).empty(); });
}

// One worksheet row as ReadCells reads it: the texts as the sheet displays
// them, and a numeric column's value as the cell stores it when that is a
// number, so that a display format cannot round or decorate it.
struct SheetRow {
  const std::vector<std::string>& displayed;
  const std::vector<std::string>* stored;  // none past the stored rows
  std::string_view Text(int c) const { return cellOf(displayed, c); }
  std::string_view Typed(int c) const { return Text(c); }
  // Chooses cell by cell: a stored 2.5 shown as 3 gives 2.5, while a text such as 2,50, which
  // parseFloat refuses, comes from the display. from_store tells the caller which of the two it
  // got.
  std::string_view Number(int c, bool& from_store) const {
    from_store = false;
    if (stored) {
      std::string_view v = cellOf(*stored, c);
      if (!v.empty() && parseFloat(v)) {
        from_store = true;
        return v;
      }
    }
    return Text(c);
  }
};

}  // namespace

bool LooksLikeXLSXZip(const upload::ReaderAt& upload, int64_t size) {
  auto wb = xlsx::Workbook::Open(upload, size, kXLSXUnpackedLimit);
  return wb && !(*wb)->SheetNames().empty();
}

bool ZipNamesWorkbook(const upload::ReaderAt& upload, int64_t size) {
  // The directory alone is read (no limit on what the parts declare); an
  // archive of more entries than any workbook has is no workbook.
  auto archive = zip::Archive::Open(upload, size, 0, kMaxWorkbookEntries);
  return archive && (*archive)->Find("xl/workbook.xml").has_value();
}

Result<bool> mergeOverlapsRectangle(std::string_view range, int last_row, int first_col, int last_col) {
  size_t colon = range.find(':');
  if (colon == std::string_view::npos) return Fail(Errorf("merged range {} has no end cell", Quote(range)));
  auto a = xlsx::CellNameToCoordinates(range.substr(0, colon));
  if (!a) return Fail(a.error());
  auto b = xlsx::CellNameToCoordinates(range.substr(colon + 1));
  if (!b) return Fail(b.error());
  int min_col = std::min(a->first, b->first), max_col = std::max(a->first, b->first);
  // The upper row is enough, as the rectangle starts at row 1: a range that begins at or above
  // last_row must touch it. Sorting the corners makes D2:A1 read as A1:D2.
  int min_row = std::min(a->second, b->second);
  bool cols = (last_col == 0 || min_col <= last_col) && max_col >= first_col;
  return cols && min_row <= last_row;
}

int dataRectangleLastRow(const xlsx::Rows& displayed, const ColumnIndex& idx, int decimals) {
  int last = 1;
  auto name = idx.find("name"), price = idx.find("price");
  if (name == idx.end() || price == idx.end()) return last;
  const size_t reach = static_cast<size_t>(std::max(name->second, price->second));
  for (size_t i = 1; i < displayed.size(); ++i) {
    const auto& row = displayed[i];
    // A row that ends before the further of the two columns cannot hold both a name and a price,
    // so a one-cell footer does not stretch the area.
    if (blankRow(row) || row.size() <= reach) continue;
    if (cellOf(row, name->second).empty()) continue;
    // Later rows overwrite earlier ones, so gaps between items stay inside the area. Index i is
    // sheet row i + 1: i = 29 gives 30.
    if (ParsePrice(cellOf(row, price->second), decimals)) last = static_cast<int>(i) + 1;
  }
  return last;
}

Status rejectMergedCells(std::span<const std::string> merged, const xlsx::Rows& displayed, const ColumnIndex& idx,
                         int decimals) {
  if (merged.empty()) return Ok();
  const int last_row = dataRectangleLastRow(displayed, idx, decimals);
  // With an empty index these defaults stand: from column 1 with no right bound, so a merge in any
  // column counts.
  int first_col = 1, last_col = 0;
  if (!idx.empty()) {
    int lo = INT_MAX, hi = 0;
    for (const auto& [field, col] : idx) {
      lo = std::min(lo, col);
      hi = std::max(hi, col);
    }
    // Fields in 0-based columns 0 and 3 give 1 to 4 here. Columns in between that no field uses
    // are covered too.
    first_col = lo + 1;
    last_col = hi + 1;
  }
  for (const auto& range : merged) {
    auto overlap = mergeOverlapsRectangle(range, last_row, first_col, last_col);
    if (!overlap) return Fail(Wrap(overlap.error(), "read merged cells"));
    if (*overlap) return Fail(ErrMergedCells);
  }
  return Ok();
}

Status ParseXLSXMapped(const upload::ReaderAt& upload, int64_t size, const Mapping* mapping, int decimals,
                       std::span<const std::string> enabled, bool item_numbers_as_barcodes, ParseResult& out) {
  out = ParseResult{};
  auto opened = xlsx::Workbook::Open(upload, size, kXLSXUnpackedLimit);
  if (!opened) {
    if (Is(opened.error(), zip::ErrTooLarge)) {
      // Carries both errors, so Is matches ErrWorkbookTooLarge as well as the underlying one.
      return Fail(Errorw(fmt::format("open xlsx: {}", opened.error()), {ErrWorkbookTooLarge, opened.error()}));
    }
    return Fail(Wrap(opened.error(), "open xlsx"));
  }
  xlsx::Workbook& wb = **opened;
  if (wb.SheetNames().empty()) return Fail(Error("open xlsx: no worksheets"));
  auto sheet = wb.ReadSheet(0);
  if (!sheet) {
    if (Is(sheet.error(), xlsx::ErrSheetTooLarge) || Is(sheet.error(), zip::ErrTooLarge)) {
      return Fail(Errorw(fmt::format("read rows: {}", sheet.error()), {ErrWorkbookTooLarge, sheet.error()}));
    }
    return Fail(Wrap(sheet.error(), "read rows"));
  }
  xlsx::Rows& rows = sheet->displayed;
  const xlsx::Rows& stored = sheet->stored;
  if (rows.empty()) return Fail(Wrap(upload::ErrEOF, "read header"));

  std::vector<std::string>& header = rows[0];
  // Removed before DetectFormat and mappedIndex see the header, so that the mark is not taken as
  // part of the first column's name.
  if (!header.empty() && std::string_view(header[0]).starts_with(kBOM)) header[0].erase(0, kBOM.size());
  const std::string format = DetectFormat(header);
  // Comes before the column mapping, so a Shopify sheet gets this error and not one about its
  // columns.
  if (format == "shopify") return Fail(ErrShopifyWorkbook);
  auto idx = mappedIndex(header, format, mapping);
  if (!idx) return Fail(idx.error());
  if (!idx->contains("name")) return Fail(ErrNoNameColumn);
  if (auto st = rejectMergedCells(sheet->merged, rows, *idx, decimals); !st) return st;

  const Columns cols = Columns::From(*idx);
  const BarcodeMatcher barcodes(enabled);
  const RowSettings settings{.format = format, .decimals = decimals, .barcodes = &barcodes, .texts = &out.Texts};
  // Lives across all rows, since a repeated item number is found by remembering the earlier ones.
  ItemNumberBarcodes numbers(item_numbers_as_barcodes);
  BlockList<ImportItem> items;
  for (size_t i = 1; i < rows.size(); ++i) {
    const auto& row = rows[i];
    if (blankRow(row)) continue;
    // The stored grid may have fewer rows than the displayed one; the null pointer then makes
    // Number use the shown text.
    const SheetRow sheet_row{row, i < stored.size() ? &stored[i] : nullptr};
    auto cell = [&sheet_row](int c) { return sheet_row.Text(c); };
    RowCells cells;
    ReadCells(cells, cols, sheet_row);

    ImportItem& item = items.emplace_back();
    BuildItem(item, cells, settings);
    item.ExternalID = out.Texts.Store(sourceExternalID(format, [&](std::string_view key) { return cell(cols.ByKey(key)); }));
    // Must follow BuildItem: it reads the item's barcode, issue and SKU, and leaves alone an item
    // that already has a barcode or an issue.
    numbers.Apply(item, barcodes, out.Texts);
  }
  out.Format = format;
  out.StockColumn = cols.stock >= 0 || cols.track_stock >= 0;
  out.PriceColumn = cols.price >= 0;
  out.Sheet = wb.SheetNames()[0];
  // Items are handed over only here, past the last return that can fail, so a refused workbook
  // yields none.
  out.Items = std::move(items);
  return Ok();
}

}  // namespace cv::importparse
