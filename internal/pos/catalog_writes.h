#pragma once
// The gate through which the screens write catalogue items and variants and
// record stock movements: names pass the one single-line name rule (trimmed,
// or refused with nothing written) before the catalogue store sees them.
// Safe from any thread; each call works on the shared handle.

#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/catalogtypes/catalogtypes.h"

namespace cv::db {
class DB;
}
namespace cv::stock {
struct StockMovementInput;
}

namespace cv::pos {

Result<std::string> CreateItem(const Context& ctx, db::DB& db, catalogtypes::ItemInput item);
// Whether the item was active before the update.
Result<bool> UpdateItemReturningWasActive(const Context& ctx, db::DB& db, catalogtypes::ItemInput item);
// An empty id draws a new one, an empty SKU a generated one; answers the id.
Result<std::string> CreateVariant(const Context& ctx, db::DB& db, catalogtypes::VariantInput variant);
Status UpdateVariant(const Context& ctx, db::DB& db, catalogtypes::VariantInput variant);

// One movement with its balance change and audit row, in a transaction of its
// own; answers the movement's id.
Result<std::string> RecordStockMovement(const Context& ctx, db::DB& db, const stock::StockMovementInput& move);

}  // namespace cv::pos
