#pragma once
// The stock bundle the main till shares with the tills that follow it: the
// total on hand of every item and variant over all locations, with its
// fingerprint, and the additional till's writing of those totals into its own
// stock as one correction per difference at one location, so every change
// stays in the movement history with its reason.

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/querier.h"

namespace cv::db {
class DB;
}

namespace cv::syncstore {

struct StockLevelRow {
  std::string ItemID;     // one of the two
  std::string VariantID;
  double Quantity = 0;
  bool operator==(const StockLevelRow&) const = default;
};

// Variant rows first (empty item id), then item rows, each in id order.
Result<std::vector<StockLevelRow>> dumpStock(const Context& ctx, db::Querier& q);
// The rows as compact JSON: [{"item_id"?, "variant_id"?, "quantity"}...].
std::string StockRowsJSON(const std::vector<StockLevelRow>& rows);
// 32 lower-case hex digits: the first 16 bytes of the SHA-256 of StockRowsJSON.
std::string StockFingerprint(const std::vector<StockLevelRow>& rows);
// Reads rows back from a bundle's "rows" JSON text; an error when it is not
// such a list.
Result<std::vector<StockLevelRow>> ParseStockRows(std::string_view json_text);

class SyncStockRepo {
 public:
  // On an additional till only (settings::ErrNotReplica, unwrapped,
  // otherwise): one "adjust" movement at location_id per level that differs,
  // and a non-empty version as "sync.stock_version" beside the fingerprint
  // of this till's copy as the corrections left it ("sync.stock_copy"), all
  // or nothing. Answers the number of corrections.
  Result<int> ApplyStockLevels(const Context& ctx, db::DB& db, const std::vector<StockLevelRow>& rows,
                               std::string_view location_id, std::string_view version) const;
  // What a pull tells the main till this till holds: the version last
  // applied while this till's own copy is still as that apply left it, else
  // "" (a copy that drifted, or one never matched, asks for the whole bundle).
  Result<std::string> HeldVersion(const Context& ctx, db::Querier& q) const;
};

}  // namespace cv::syncstore
