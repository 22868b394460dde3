#include "internal/pos/till_register.h"

#include <algorithm>

#include "internal/data/pos_repo.h"
#include "internal/settings/settings_repo.h"

namespace cv::pos {

const Error ErrTillRegisterAmbiguous("till register identity not set and multiple registers exist");

namespace {

constexpr std::string_view kTillRegisterKey = "sync.till_register_id";

Error wrapResolve(const Error& cause) { return Wrap(cause, "resolve till register"); }

}  // namespace

Result<std::string> ResolveTillRegisterID(const Context& ctx, db::DB& db, const settings::SettingsRepo& settings) {
  auto stored = settings.Get(ctx, db, kTillRegisterKey);
  if (!stored) return Fail(wrapResolve(stored.error()));
  data::POSRepo repo(db);
  auto active = repo.ListRegisters(ctx);
  if (!active) return Fail(wrapResolve(active.error()));
  if (*stored && !(*stored)->empty()) {
    const std::string& id = **stored;
    if (std::any_of(active->begin(), active->end(), [&](const data::Register& r) { return r.ID == id; })) return id;
  }
  // A setting naming a deleted or retired register counts as none.
  std::string chosen;
  if (active->size() == 1) {
    chosen = active->front().ID;
  } else if (active->empty()) {
    auto ensured = repo.EnsureRegister(ctx);
    if (!ensured) return Fail(wrapResolve(ensured.error()));
    chosen = std::move(*ensured);
  } else {
    return Fail(ErrTillRegisterAmbiguous);
  }
  if (auto st = settings.Set(ctx, db, kTillRegisterKey, chosen); !st) {
    return Fail(Wrap(st.error(), "persist till register identity"));
  }
  return chosen;
}

Result<std::string> ResolveStockLocationID(const Context& ctx, db::DB& db, std::string_view register_id) {
  data::POSRepo repo(db);
  if (!register_id.empty()) {
    auto loc = repo.RegisterLocationID(ctx, register_id);
    if (!loc) return Fail(Wrap(loc.error(), "resolve stock location"));
    if (*loc) return std::move(**loc);
  }
  return repo.EnsureStockLocation(ctx);
}

Result<std::vector<data::LowStockItem>> LowStockItemsFor(const Context& ctx, db::DB& db,
                                                         std::string_view location_id, bool allow_negative) {
  return data::POSRepo(db).LowStockItemsFor(ctx, location_id, allow_negative);
}

}  // namespace cv::pos
