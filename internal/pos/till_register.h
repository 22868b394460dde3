#pragma once
// Which register (cash drawer) this till is, which stock location a
// register's sales and stock changes belong to, and what runs low there.
// Each call reads the stores afresh on the shared handle; safe from any
// thread.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/stock/stock_levels.h"

namespace cv::db {
class DB;
}
namespace cv::settings {
class SettingsRepo;
}

namespace cv::pos {

// The till has not been told its register and more than one is active: the
// screens that need one send the cashier to the settings.
extern const Error ErrTillRegisterAmbiguous;  // "till register identity not set and multiple registers exist"

// The register named by "sync.till_register_id" while it is active; else the
// only active register, or the shop's first one (made when there is none),
// which is then stored in that setting.
Result<std::string> ResolveTillRegisterID(const Context& ctx, db::DB& db, const settings::SettingsRepo& settings);

// The register's stock location while it is set and active; else (and for no
// register) the main location, made when it is missing.
Result<std::string> ResolveStockLocationID(const Context& ctx, db::DB& db, std::string_view register_id);

// What is below its reorder level at the location (every location when
// empty); allow_negative is the shop's "pos.allow_negative_inventory".
Result<std::vector<stock::LowStockItem>> LowStockItemsFor(const Context& ctx, db::DB& db, std::string_view location_id,
                                                          bool allow_negative);

}  // namespace cv::pos
