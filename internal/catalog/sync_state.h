#pragma once
// What the synchronising callers compare: the sync view of one item and the
// edit stamps of catalogue records. The store writes every stamp as UTC
// with milliseconds ("YYYY-MM-DD HH:MM:SS.SSS"), so two edits within one
// second still differ and the stale-edit guard cannot lose one; whole-second
// stamps already stored still compare, as times and as text.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cv::catalog {

// One item as an incoming catalogue row is compared with it.
struct SyncItemState {
  std::string ID;
  std::string Name;
  std::string SKU;  // empty when none
  int64_t BasePrice = 0;
  std::string CategoryID;  // empty when none
  std::string TaxCodeID;   // empty when none, even when the code row is gone
  // The rate of the item's tax code; 0 without one.
  int64_t TaxRateBP = 0;
  // A tax code is named and its row exists with a rate.
  bool HasTax = false;
  bool IsActive = false;
  bool StockUntracked = false;
  std::string Description;
  bool AgeRestricted = false;
  std::optional<int64_t> NetQuantityValue;
  std::optional<std::string> NetQuantityUnit;
  // The item's own codes (not its variants'), primary first, then by code.
  std::vector<std::string> Barcodes;

  bool operator==(const SyncItemState&) const = default;
};

}  // namespace cv::catalog
