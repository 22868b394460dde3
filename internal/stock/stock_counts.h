#pragma once
// Stock counts: a counted figure becomes a "count" movement that brings the
// balance to it while keeping what moved after the counting started, so
// stock sold while the shelf was being counted is not put back. And the
// stock-take sheet, everything countable at a location with its balance.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/db/querier.h"

namespace cv::stock {

struct StockCountInput {
  std::string ItemID;     // an item without variants; empty for a variant
  std::string VariantID;  // empty for an item
  std::string LocationID;
  double Target = 0;  // the counted quantity, 0 or more
  Time CountedAt{};   // when counting started
  // The ledger's last movement when counting started (LedgerMark), where the
  // sheet carries it: a movement written in CountedAt's own second counts as
  // after the start only if it came after the mark. Without it, every
  // movement of that second counts as after (what was sold stays sold).
  std::optional<int64_t> StartedAfter;
  std::string Reason;
  std::string ActorID;
};

struct StockCountResult {
  double Delta = 0;    // the count movement written, 0 for none
  double Current = 0;  // the balance before the count
  double Since = 0;    // the other movements from CountedAt on
  bool operator==(const StockCountResult&) const = default;
};

struct StockTakeRow {
  std::string ItemID;
  std::string VariantID;
  std::string Name;
  std::string VariantName;
  std::string SKU;
  std::string CategoryID;
  double Quantity = 0;
  bool IsWeighed = false;
  bool operator==(const StockTakeRow&) const = default;
};

class StockCountRepo {
 public:
  Result<StockCountResult> ApplyStockCount(const Context& ctx, db::Querier& q, const StockCountInput& in) const;
  // A whole sheet: every line or none.
  Result<std::vector<StockCountResult>> ApplyStockCounts(const Context& ctx, db::Querier& q,
                                                         const std::vector<StockCountInput>& in) const;
  // The ledger's last movement now, for StockCountInput::StartedAfter (0 for
  // an empty ledger).
  Result<int64_t> LedgerMark(const Context& ctx, db::Querier& q) const;
  // By item name, then variant name, ignoring ASCII case.
  Result<std::vector<StockTakeRow>> ListStockTakeRows(const Context& ctx, db::Querier& q,
                                                      std::string_view location_id) const;
  // The rows of the sheet that belong to the listed items, or are the listed
  // variants, in its order: a page of the sheet, or the rows a count names.
  Result<std::vector<StockTakeRow>> StockTakeRowsOf(const Context& ctx, db::Querier& q, std::string_view location_id,
                                                    std::span<const std::string> item_ids,
                                                    std::span<const std::string> variant_ids = {}) const;
};

}  // namespace cv::stock
