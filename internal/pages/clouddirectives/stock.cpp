// The stock directives: adjustments, receipts and counts on one slot (an
// item or a variant at a location), and the locations and registers. Stock
// is the main till's: an additional till gets it from the main till's
// bundle, so a directive applied there would count twice or be lost.
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/catalog/errors.h"
#include "internal/catalog/lookups.h"
#include "internal/clock/clock.h"
#include "internal/pages/clouddirectives/handlers.h"
#include "internal/db/db.h"
#include "internal/eventbus/payloads.h"
#include "internal/pages/checkout/sale_events.h"
#include "internal/pages/deps.h"
#include "internal/pages/till_role.h"
#include "internal/sales/quantities.h"
#include "internal/stock/locations_repo.h"
#include "internal/stock/stock_counts.h"
#include "internal/stock/stock_levels.h"
#include "internal/stock/stock_movements.h"
#include "internal/stock/stock_repo.h"
#include "internal/tills/registers_repo.h"

namespace cv::clouddirectives {

using cloudsync::Q;
using cloudsync::Text;

std::string signedShortest(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general);
  std::string s(buf, ec == std::errc() ? end : buf);
  // to_chars writes "1e+06" as C's %g does; the sign of a positive value is ours.
  return v >= 0 && !std::signbit(v) ? "+" + s : s;
}

namespace {

#define CV_GUARD_STOCK(d, ctx)                                                  \
  if (auto st = pages::requirePrimaryDirective(ctx, d); !st) return Fail(st.error())

Error stockRefusal(std::string text) { return Error(std::move(text)); }

// The English texts of the location screens' refusals.
const std::map<std::string_view, std::string_view>& locationTexts() {
  static const std::map<std::string_view, std::string_view> m = {
      {"locations.error.required", "Name is required"},
      {"locations.error.create_retired",
       "Could not create location — {} is retired and already has this name. Reactivate it instead."},
      {"locations.error.rename", "Could not rename location"},
      {"locations.error.rename_retired",
       "Could not rename location — {} is retired and already has this name. Reactivate it instead."},
      {"locations.error.in_use", "Cannot deactivate a location that still holds stock or has an active register"},
      {"locations.error.last_location", "Cannot deactivate the last active location"},
  };
  return m;
}

Error stockLocationRefusal(std::string_view key, std::string_view arg = {}) {
  std::string_view text = locationTexts().at(key);
  return stockRefusal(fmt::format(fmt::runtime(text), arg));
}

struct slot {
  std::string location;
  bool weighed = false;
};

Result<slot> resolveStockSlot(const Context& ctx, Q q, const std::string& item, const std::string& variant,
                              const std::string& location) {
  catalog::CatalogRepo repo;
  auto it = repo.GetItem(ctx, q, item);
  if (!it) return Fail(it.error());
  if (!*it) return Fail(catalog::ErrItemNotFound);
  if ((*it)->StockUntracked) return Fail(stockRefusal("item does not track stock"));
  slot out{.weighed = (*it)->IsWeighed};
  if (!variant.empty()) {
    auto owner = repo.ItemIDForVariant(ctx, q, variant);
    if (!owner) return Fail(owner.error());
    if (!*owner || **owner != item) return Fail(catalog::ErrVariantNotFound);
  } else {
    auto has = repo.HasActiveVariants(ctx, q, item);
    if (!has) return Fail(has.error());
    if (*has) return Fail(stockRefusal("item has variants; choose a variant"));
  }
  auto locations = stock::LocationsRepo().ListStockLocationsForAdmin(ctx, q);
  if (!locations) return Fail(locations.error());
  auto active = [&](const std::string& id) {
    for (const auto& l : *locations) {
      if (l.ID == id) return l.IsActive;
    }
    return false;
  };
  if (!location.empty()) {
    for (const auto& l : *locations) {
      if (l.ID != location) continue;
      if (!l.IsActive) return Fail(stockRefusal("stock location is inactive"));
      out.location = l.ID;
      return out;
    }
    return Fail(stockRefusal("stock location not found"));
  }
  // Where the slot's stock already lies, else the first active location by
  // name; a retired location never takes new stock.
  if (auto levels = stock::StockRepo().ListStockLevels(ctx, q)) {
    for (const auto& row : *levels) {
      bool mine = variant.empty() ? row.VariantID.empty() && row.ItemID == item : row.VariantID == variant;
      if (mine && active(row.LocationID)) {
        out.location = row.LocationID;
        return out;
      }
    }
  }
  if (auto first = repo.ReadLookup(ctx, q, catalog::LookupTable::kStockLocations); first && !first->empty()) {
    for (const auto& l : *first) {
      if (active(l.ID)) {
        out.location = l.ID;
        return out;
      }
    }
  }
  return Fail(stockRefusal("no stock location configured"));
}

void announce(const Context& ctx, const pages::Deps& d, const pages::SaleServices& sale, Q q, const std::string& item,
              const std::string& variant, double delta, std::string_view reason, const std::string& location) {
  pages::checkout::publishStockAdjusted(ctx, sale,
                              {.ItemID = item, .VariantID = variant, .DeltaQty = delta, .Reason = std::string(reason),
                               .Location = location, .AdjustedAt = clock::Now()},
                              &q);
  std::string tables[] = {"stock"};
  d.NudgeLink(tables);
}

Result<std::string> recordStock(const Context& ctx, const pages::Deps& d, const pages::SaleServices& sale, Q q,
                                std::string type, const std::string& item, const std::string& variant, double qty,
                                const std::string& location, int64_t cost, const std::string& reason) {
  auto s = resolveStockSlot(ctx, q, item, variant, location);
  if (!s) return Fail(s.error());
  stock::StockMovementInput m{.ItemID = variant.empty() ? item : "",
                              .VariantID = variant,
                              .LocationID = s->location,
                              .Type = type,
                              .Quantity = qty,
                              .CostPrice = cost,
                              .Reason = "cloud: " + (reason.empty() ? std::string("cloud adjustment") : reason),
                              .ActorID = "system"};
  if (auto r = stock::StockRepo().RecordStockMovement(ctx, q, m); !r) return Fail(r.error());
  announce(ctx, d, sale, q, item, variant, qty, type == "receive" ? "received" : "adjustment", s->location);
  return s->location;
}

Text adjustStock(const Context& ctx, const pages::Deps& d, const pages::SaleServices& sale, Q q,
                 const std::string& item, const std::string& variant, const std::string& location, double delta,
                 const std::string& reason) {
  CV_GUARD_STOCK(d, ctx);
  auto r = recordStock(ctx, d, sale, q, "adjust", item, variant, delta, location, 0, reason);
  if (!r) return Fail(r.error());
  return "stock adjusted by " + signedShortest(delta);
}

Text receiveStock(const Context& ctx, const pages::Deps& d, const pages::SaleServices& sale, Q q,
                  const cloudsync::ReceiveStockRequest& in) {
  CV_GUARD_STOCK(d, ctx);
  if (in.Quantity <= 0 || in.CostPrice < 0) {
    return Fail(stockRefusal("a stock receipt needs a quantity above zero and a cost of zero or more"));
  }
  auto r = recordStock(ctx, d, sale, q, "receive", in.ItemID, in.VariantID, in.Quantity, in.LocationID, in.CostPrice,
                       in.Reason);
  if (!r) return Fail(r.error());
  return "stock received: " + signedShortest(in.Quantity);
}

// 7m30s, -1h0m5s: the units above the first non-zero one left out.
std::string skewText(int64_t secs) {
  std::string sign = secs < 0 ? "-" : "";
  int64_t a = secs < 0 ? -secs : secs;
  int64_t h = a / 3600, m = a % 3600 / 60, s = a % 60;
  if (h) return fmt::format("{}{}h{}m{}s", sign, h, m, s);
  if (m) return fmt::format("{}{}m{}s", sign, m, s);
  return fmt::format("{}{}s", sign, s);
}

Text countStock(const Context& ctx, const pages::Deps& d, const pages::SaleServices& sale, Q q,
                const cloudsync::CountStockRequest& in) {
  CV_GUARD_STOCK(d, ctx);
  auto s = resolveStockSlot(ctx, q, in.ItemID, in.VariantID, in.LocationID);
  if (!s) return Fail(s.error());
  if (!std::isfinite(in.Target) || in.Target < 0) return Fail(stockRefusal("target must be zero or more"));
  if (!sales::ExactQtyThousandths(in.Target)) return Fail(stockRefusal("target has more than 3 decimals"));
  if (!s->weighed && in.Target != std::trunc(in.Target)) {
    return Fail(stockRefusal("target must be a whole number for this item"));
  }
  if (in.CountedAt == Time{}) return Fail(stockRefusal("counted_at required"));
  Time now = clock::Now();
  auto skew = std::chrono::nanoseconds::zero();
  if (in.CloudNow != Time{}) skew = (in.ReceivedAt != Time{} ? in.ReceivedAt : now) - in.CloudNow;
  Time counted = in.CountedAt + skew;
  if (counted > now + std::chrono::minutes(5)) return Fail(stockRefusal("counted_at is in the future"));
  auto r = stock::StockCountRepo().ApplyStockCount(ctx, q,
                                                   {.ItemID = in.VariantID.empty() ? in.ItemID : "",
                                                    .VariantID = in.VariantID,
                                                    .LocationID = s->location,
                                                    .Target = in.Target,
                                                    .CountedAt = counted,
                                                    .Reason = in.Reason.empty() ? "import" : in.Reason,
                                                    .ActorID = "system"});
  if (!r) return Fail(r.error());
  std::string out;
  if (r->Delta == 0) {
    out = "stock already at the counted quantity";
  } else {
    announce(ctx, d, sale, q, in.ItemID, in.VariantID, r->Delta, "count", s->location);
    out = "stock counted: adjusted by " + signedShortest(r->Delta);
  }
  if (skew > std::chrono::minutes(5) || skew < -std::chrono::minutes(5)) {
    auto secs = std::chrono::round<std::chrono::seconds>(skew).count();
    out += "; clock skew " + skewText(secs) + " between cloud and till";
  }
  return out;
}

const stock::StockLocationAdmin* findLocation(const std::vector<stock::StockLocationAdmin>& all,
                                              std::string_view id) {
  for (const auto& l : all) {
    if (l.ID == id) return &l;
  }
  return nullptr;
}

const stock::StockLocationAdmin* locationNamed(const std::vector<stock::StockLocationAdmin>& all,
                                               std::string_view skip, std::string_view name) {
  std::string want = catalog::FoldItemName(name);
  for (const auto& l : all) {
    if (l.ID != skip && catalog::FoldItemName(l.Name) == want) return &l;
  }
  return nullptr;
}

Text createLocation(const Context& ctx, const pages::Deps& d, Q q, const std::string& name_in) {
  std::string name(TrimSpace(name_in));
  if (name.empty()) return Fail(stockLocationRefusal("locations.error.required"));
  stock::LocationsRepo repo;
  auto all = repo.ListStockLocationsForAdmin(ctx, q);
  if (!all) return Fail(all.error());
  if (const auto* same = locationNamed(*all, "", name)) {
    if (same->IsActive) return "stock location " + same->Name + " already exists";
    return Fail(stockLocationRefusal("locations.error.create_retired", same->Name));
  }
  CV_GUARD_STOCK(d, ctx);
  auto id = repo.CreateStockLocation(ctx, q, name);
  if (!id) return Fail(id.error());
  auditCloudDirective(ctx, q, "stock_location", *id, "stock_location_create", nlohmann::json::object());
  return "created stock location " + name;
}

Text renameLocation(const Context& ctx, const pages::Deps& d, Q q, const std::string& id_in,
                    const std::string& name_in) {
  std::string id(TrimSpace(id_in)), name(TrimSpace(name_in));
  if (name.empty()) return Fail(stockLocationRefusal("locations.error.required"));
  stock::LocationsRepo repo;
  auto all = repo.ListStockLocationsForAdmin(ctx, q);
  if (!all) return Fail(all.error());
  const auto* loc = findLocation(*all, id);
  if (!loc) return Fail(stockRefusal(fmt::format("stock location {} not found", id)));
  if (loc->Name == name) return "stock location " + name + " unchanged";
  if (const auto* other = locationNamed(*all, id, name)) {
    if (!other->IsActive) return Fail(stockLocationRefusal("locations.error.rename_retired", other->Name));
    return Fail(stockLocationRefusal("locations.error.rename"));
  }
  CV_GUARD_STOCK(d, ctx);
  if (auto st = repo.RenameStockLocation(ctx, q, id, name); !st) return Fail(st.error());
  auditCloudDirective(ctx, q, "stock_location", id, "stock_location_rename", nlohmann::json::object());
  return "renamed stock location to " + name;
}

Text setLocationActive(const Context& ctx, const pages::Deps& d, Q q, const std::string& id_in, bool active) {
  std::string id(TrimSpace(id_in));
  stock::LocationsRepo repo;
  auto all = repo.ListStockLocationsForAdmin(ctx, q);
  if (!all) return Fail(all.error());
  const auto* loc = findLocation(*all, id);
  if (!loc) return Fail(stockRefusal(fmt::format("stock location {} not found", id)));
  if (loc->IsActive == active) return "stock location " + loc->Name + (active ? " already active" : " already inactive");
  CV_GUARD_STOCK(d, ctx);
  if (!active) {
    auto used = repo.StockLocationInUse(ctx, q, id);
    if (!used) return Fail(used.error());
    if (*used) return Fail(stockLocationRefusal("locations.error.in_use"));
    auto n = repo.CountActiveStockLocations(ctx, q);
    if (!n) return Fail(n.error());
    if (*n < 2) return Fail(stockLocationRefusal("locations.error.last_location"));
  }
  if (auto st = repo.SetStockLocationActive(ctx, q, id, active); !st) return Fail(st.error());
  auditCloudDirective(ctx, q, "stock_location", id, active ? "stock_location_activate" : "stock_location_deactivate",
                      nlohmann::json::object());
  return (active ? "activated stock location " : "deactivated stock location ") + loc->Name;
}

Text setRegisterLocation(const Context& ctx, const pages::Deps& d, Q q, const std::string& reg_in,
                         const std::string& loc_in) {
  std::string reg_id(TrimSpace(reg_in)), loc_id(TrimSpace(loc_in));
  tills::RegistersRepo registers;
  auto regs = registers.ListRegistersForAdmin(ctx, q);
  if (!regs) return Fail(regs.error());
  const tills::RegisterAdmin* reg = nullptr;
  for (const auto& r : *regs) {
    if (r.ID == reg_id) reg = &r;
  }
  if (!reg) return Fail(stockRefusal(fmt::format("register {} not found", reg_id)));
  std::string current = reg->LocationID.value_or("");
  std::string loc_name;
  if (!loc_id.empty()) {
    auto all = stock::LocationsRepo().ListStockLocationsForAdmin(ctx, q);
    if (!all) return Fail(all.error());
    const auto* loc = findLocation(*all, loc_id);
    if (!loc) return Fail(stockRefusal(fmt::format("stock location {} not found", loc_id)));
    if (!loc->IsActive && current != loc_id) {
      return Fail(stockRefusal(fmt::format("stock location {} is inactive", loc->Name)));
    }
    loc_name = loc->Name;
  }
  if (current == loc_id) {
    if (loc_id.empty()) return "register " + reg->Name + " already unassigned";
    return "register " + reg->Name + " already takes stock from " + loc_name;
  }
  CV_GUARD_STOCK(d, ctx);
  if (auto st = registers.SetRegisterLocation(ctx, q, reg_id, loc_id); !st) return Fail(st.error());
  auditCloudDirective(ctx, q, "register", reg_id, "register_update", nlohmann::json::object());
  if (loc_id.empty()) return "register " + reg->Name + " unassigned";
  return "register " + reg->Name + " now takes stock from " + loc_name;
}

#undef CV_GUARD_STOCK

}  // namespace

namespace {

class stockDirectives final : public cloudsync::StockDirectives {
 public:
  stockDirectives(const pages::Deps* d, const pages::SaleServices* sale) : d_(d), sale_(sale) {}
  Text AdjustStock(const Context& c, Q q, const std::string& item, const std::string& variant, const std::string& loc,
                   double delta, const std::string& reason) override {
    return adjustStock(c, *d_, *sale_, q, item, variant, loc, delta, reason);
  }
  Text ReceiveStock(const Context& c, Q q, const cloudsync::ReceiveStockRequest& r) override {
    return receiveStock(c, *d_, *sale_, q, r);
  }
  Text CountStock(const Context& c, Q q, const cloudsync::CountStockRequest& r) override {
    return countStock(c, *d_, *sale_, q, r);
  }
  Text CreateStockLocation(const Context& c, Q q, const std::string& n) override {
    return createLocation(c, *d_, q, n);
  }
  Text RenameStockLocation(const Context& c, Q q, const std::string& id, const std::string& n) override {
    return renameLocation(c, *d_, q, id, n);
  }
  Text SetStockLocationActive(const Context& c, Q q, const std::string& id, bool a) override {
    return setLocationActive(c, *d_, q, id, a);
  }
  Text SetRegisterLocation(const Context& c, Q q, const std::string& r, const std::string& l) override {
    return setRegisterLocation(c, *d_, q, r, l);
  }

 private:
  const pages::Deps* d_;
  const pages::SaleServices* sale_;  // the payment bus the stock moves are announced on
};

}  // namespace

std::shared_ptr<cloudsync::StockDirectives> NewStockDirectives(const pages::Deps* d, const pages::SaleServices* sale) {
  if (!d->Db) return nullptr;
  return std::make_shared<stockDirectives>(d, sale);
}

}  // namespace cv::clouddirectives
