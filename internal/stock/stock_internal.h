#pragma once
// The stock store's own pieces, shared by its files and its tests only: the
// one writer behind RecordStockMovement and RecordStockMovementsBatch
// (movement rows, one balance change per key and one audit row per movement,
// all stamped with one time, on the querier given).

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/stock/stock_movements.h"

namespace cv::db {
class Querier;
}

namespace cv::stock {

// A list of ids as one JSON array, bound as one value and read back with
// json_each, so a page of any size takes one parameter.
std::string idListJSON(std::span<const std::string> ids);

// The error contexts of each step, so the single and the batch writer each
// keep their own.
struct stockWriteTexts {
  std::string_view movements;  // "insert stock movement"
  std::string_view update;     // "update inventory"
  std::string_view insert;     // "insert inventory"
  std::string_view audit;      // "insert audit"
};

// The refusal of a movement that cannot be written ("locationID required", …),
// or nothing.
std::optional<std::string_view> stockMovementRefusal(const StockMovementInput& m);

// Writes moves (already validated) and answers their new ids in order. With
// known, a key absent from it is inserted without trying its update first.
Result<std::vector<std::string>> writeStockMovements(const Context& ctx, db::Querier& q,
                                                     std::span<const StockMovementInput> moves,
                                                     const StockQuantities* known, const stockWriteTexts& texts);

// The audit details of a movement: {"quantity", "reason", "type"}, the
// quantity in its shortest form.
std::string stockAuditJSON(const StockMovementInput& m);

}  // namespace cv::stock
