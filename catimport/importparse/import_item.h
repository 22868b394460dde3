#pragma once
// One row of a catalogue file as every reader of the import gives it (the CSV
// parse, the workbook parse, the backup-archive reader): each value already in
// the form the catalogue stores, and beside each value that cannot be used a
// snake_case issue code with the raw text, for the preview to show and the
// operator to correct. A file is never failed for one bad value.

#include <cstdint>
#include <optional>
#include <string>

#include "catimport/importparse/block_list.h"
#include "catimport/importparse/item_text.h"
#include "catimport/importparse/rare_text.h"

namespace cv::importparse {

// The texts most rows carry are ItemText, views into the texts of the
// ParseResult the item belongs to; the texts most rows leave empty are
// RareText (out of line, 8 bytes each); the flags and numbers are packed
// after them: a large file holds tens of thousands of these.
struct ImportItem {
  ItemText ExternalID;  // the source system's id of the row; empty when the format has none
  ItemText Name;
  ItemText SKU;
  ItemText Barcode;  // the catalogue key of the barcode, empty when none
  ItemText BarcodeType;
  ItemText Category;
  ItemText Department;
  ItemText Description;
  ItemText ItemType;  // "standard" or "gift_voucher"
  std::optional<std::string> NetQuantityUnit;  // "g", "ml" or "ea"
  RareText ItemID;  // an existing item the row refers to
  // "missing_name", "bad_price", "missing_name_and_bad_price", "price_decimals",
  // "missing_name_and_price_decimals", ...
  RareText Issue;
  RareText IssueDetail;  // the price text behind a price issue
  RareText BarcodeIssue;  // "no_symbology_match", "duplicate_item_number"
  RareText BarcodeIssueRaw;
  RareText TaxIssue;  // "unparseable"
  RareText TaxIssueRaw;
  RareText TakeawayTaxIssue;
  RareText TakeawayTaxIssueRaw;
  RareText SKUIssue;
  RareText SKUIssueRaw;
  RareText ImageData;  // picture bytes
  RareText ImageIssue;
  RareText ImageIssueRaw;
  RareText NetQuantityIssue;  // "invalid"
  RareText NetQuantityIssueRaw;
  RareText ReorderLevelIssue;  // "invalid"
  RareText ReorderLevelIssueRaw;
  // "invalid": a stock cell that is no count (text, inf, nan, out of range);
  // "decimals": a count finer than the thousandth the books keep.
  RareText StockIssue;
  RareText StockIssueRaw;
  RareText TaxGroup;
  RareText Brand;
  RareText Supplier;
  RareText ImageURL;
  std::optional<int64_t> NetQuantityValue;
  int64_t PriceMinor = 0;  // 0 when the price cannot be read
  double Stock = 0;
  int64_t TaxRateBP = 0;
  int64_t TakeawayRateBP = 0;
  int64_t ReorderLevel = 0;
  // The CSV record number: the header is 1, the first data record 2 (records,
  // not lines). Workbook and archive rows leave it 0.
  int64_t Row = 0;
  // CostMinor, CompareAtMinor, PriceExTaxMinor, TaxGroup, Brand, Supplier,
  // ImageURL, Active and VariablePrice: values of sources that supply them; no
  // reader of this system fills them.
  int64_t CostMinor = 0;
  int64_t CompareAtMinor = 0;
  int64_t PriceExTaxMinor = 0;
  bool IsWeighed = false;
  bool AgeRestricted = false;
  bool HasStock = false;
  bool TracksStock = false;
  bool HasTracksStock = false;
  bool HasTax = false;
  bool HasTakeaway = false;
  bool HasReorderLevel = false;
  bool Active = false;
  bool HasActive = false;
  bool HasCost = false;
  bool HasCompareAt = false;
  bool VariablePrice = false;
};

// What a catalogue file reader returns.
struct ParseResult {
  // "loyverse", "square", "sumup", "shopify", "generic-erp" or "generic".
  std::string Format;
  // In file order.
  BlockList<ImportItem> Items;
  // Where the items' ItemText values live: the result must outlive any view
  // taken of them.
  TextArena Texts;
  std::string Sheet;  // the worksheet read; workbooks only
  // The file has a column for stock or for whether stock is kept: without
  // one, the file says nothing of stock and its items are created untracked.
  bool StockColumn = false;
  // The file has a column the prices are read from: without one, every row
  // is short of its price, and the preview says why once.
  bool PriceColumn = false;
};

}  // namespace cv::importparse
