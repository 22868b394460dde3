/*
 * Settles which register a till works as and which stock location goes with a register, and passes
 * the low-stock question to the stock store. The stored setting wins only while it matches a
 * register in the list just read. Failing that, a sole register is taken or a first one made, and
 * the choice is written back so that the next call finds it stored.
 */
#include "internal/pos/till_register.h"

#include <algorithm>

#include "internal/settings/settings_repo.h"
#include "internal/stock/locations_repo.h"
#include "internal/stock/stock_repo.h"
#include "internal/tills/registers_repo.h"

namespace cv::pos {

const Error ErrTillRegisterAmbiguous("till register identity not set and multiple registers exist");

namespace {

constexpr std::string_view kTillRegisterKey = "sync.till_register_id";

Error wrapResolve(const Error& cause) { return Wrap(cause, "resolve till register"); }

}  // namespace

Result<std::string> ResolveTillRegisterID(const Context& ctx, db::DB& db, const settings::SettingsRepo& settings) {
  auto stored = settings.Get(ctx, db, kTillRegisterKey);
  if (!stored) return Fail(wrapResolve(stored.error()));
  auto active = tills::RegistersRepo().ListRegisters(ctx, db);
  if (!active) return Fail(wrapResolve(active.error()));
  // An unset key and an empty value both mean no choice yet. A match returns at once, without
  // writing the setting again.
  if (*stored && !(*stored)->empty()) {
    const std::string& id = **stored;
    if (std::any_of(active->begin(), active->end(), [&](const tills::Register& r) { return r.ID == id; })) return id;
  }
  // A setting naming a deleted or retired register counts as none.
  std::string chosen;
  if (active->size() == 1) {
    chosen = active->front().ID;
  } else if (active->empty()) {
    auto ensured = tills::RegistersRepo().EnsureRegister(ctx, db);
    if (!ensured) return Fail(wrapResolve(ensured.error()));
    chosen = std::move(*ensured);
  } else {
    // Reached with two or more registers, none of them named by the setting. Returning before the
    // write leaves the setting as it was.
    return Fail(ErrTillRegisterAmbiguous);
  }
  if (auto st = settings.Set(ctx, db, kTillRegisterKey, chosen); !st) {
    return Fail(Wrap(st.error(), "persist till register identity"));
  }
  return chosen;
}

Result<std::string> ResolveStockLocationID(const Context& ctx, db::DB& db, std::string_view register_id) {
  if (!register_id.empty()) {
    auto loc = tills::RegistersRepo().RegisterLocationID(ctx, db, register_id);
    if (!loc) return Fail(Wrap(loc.error(), "resolve stock location"));
    // The outer result says whether the lookup worked, the inner optional whether it found a
    // location.
    if (*loc) return std::move(**loc);
  }
  return stock::LocationsRepo().EnsureStockLocation(ctx, db);
}

Result<std::vector<stock::LowStockItem>> LowStockItemsFor(const Context& ctx, db::DB& db, std::string_view location_id,
                                                          bool allow_negative) {
  return stock::StockRepo().LowStockItemsFor(ctx, db, location_id, allow_negative);
}

}  // namespace cv::pos
