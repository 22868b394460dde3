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

namespace cv::importparse {

struct ImportItem {
  std::string ExternalID;  // the source system's id of the row; empty when the format has none
  std::string ItemID;      // an existing item the row refers to
  std::string Name;
  std::string SKU;
  std::string Barcode;  // the catalogue key of the barcode, empty when none
  int64_t PriceMinor = 0;  // 0 when the price cannot be read
  std::string Category;
  std::string Department;
  std::string Description;
  bool IsWeighed = false;
  bool AgeRestricted = false;
  std::string ItemType;  // "standard" or "gift_voucher"
  double Stock = 0;
  bool HasStock = false;
  bool TracksStock = false;
  bool HasTracksStock = false;
  std::string Issue;        // "missing_name", "bad_price", "missing_name_and_bad_price", ...
  std::string IssueDetail;  // the price text behind a price issue
  std::string BarcodeType;
  std::string BarcodeIssue;  // "no_symbology_match", "duplicate_item_number"
  std::string BarcodeIssueRaw;
  int64_t TaxRateBP = 0;
  bool HasTax = false;
  int64_t TakeawayRateBP = 0;
  bool HasTakeaway = false;
  std::string TaxIssue;  // "unparseable"
  std::string TaxIssueRaw;
  std::string TakeawayTaxIssue;
  std::string TakeawayTaxIssueRaw;
  std::string SKUIssue;
  std::string SKUIssueRaw;
  std::string ImageData;  // picture bytes
  std::string ImageIssue;
  std::string ImageIssueRaw;
  std::optional<int64_t> NetQuantityValue;
  std::optional<std::string> NetQuantityUnit;  // "g", "ml" or "ea"
  std::string NetQuantityIssue;                // "invalid"
  std::string NetQuantityIssueRaw;
  int64_t ReorderLevel = 0;
  bool HasReorderLevel = false;
  std::string ReorderLevelIssue;  // "invalid"
  std::string ReorderLevelIssueRaw;
  // The CSV record number: the header is 1, the first data record 2 (records,
  // not lines). Workbook and archive rows leave it 0.
  int64_t Row = 0;
  // Values of sources that supply them; no reader of this system fills them.
  bool Active = false;
  bool HasActive = false;
  int64_t CostMinor = 0;
  bool HasCost = false;
  int64_t CompareAtMinor = 0;
  bool HasCompareAt = false;
  int64_t PriceExTaxMinor = 0;
  std::string TaxGroup;
  std::string Brand;
  std::string Supplier;
  std::string ImageURL;
  bool VariablePrice = false;
};

// What a catalogue file reader returns.
struct ParseResult {
  // "loyverse", "square", "sumup", "shopify", "generic-erp" or "generic".
  std::string Format;
  // In file order.
  BlockList<ImportItem> Items;
  std::string Sheet;  // the worksheet read; workbooks only
};

}  // namespace cv::importparse
