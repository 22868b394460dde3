#include "internal/pages/checkout/stock_short.h"

#include <algorithm>

#include "internal/auth/service.h"
#include "internal/db/db.h"
#include "internal/identity/auth_repo.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/till_role.h"
#include "internal/pos/sales.h"
#include "internal/pos/till_register.h"
#include "internal/stock/stock_movements.h"

namespace cv::pages::checkout {

namespace {

// At most this many names: the screen says who to ask, not the staff list.
constexpr size_t kMaxNamesShown = 5;

}  // namespace

bool shopRefusesNegativeStock(const Context& ctx, const Deps& deps) {
  return !deps.CurrentState().AllowNegativeInventory && deps.SyncPrimaryURL(ctx).empty();
}

std::optional<std::vector<StockShortItem>> shortItemsOf(const Error& err,
                                                        const std::vector<pos::SaleLineInput>& lines) {
  const auto* shortfall = As<stock::StockShortfall>(err);
  if (!shortfall) return std::nullopt;
  std::vector<StockShortItem> out;
  for (const auto& k : shortfall->Keys) {
    // The key was built from a line's own ids, so one of them matches exactly.
    auto line = std::find_if(lines.begin(), lines.end(), [&](const pos::SaleLineInput& l) {
      return l.ItemID == k.Key.ItemID && l.VariantID == k.Key.VariantID;
    });
    out.push_back({.Name = line == lines.end() ? std::string() : line->Name,
                   .ItemID = k.Key.ItemID,
                   .VariantID = k.Key.VariantID,
                   .InStock = k.OnHand,
                   .InSale = k.Needed});
  }
  return out;
}

Result<std::vector<StockShortItem>> basketStockShortages(const Context& ctx, const Deps& deps,
                                                         const std::vector<pos::BasketLine>& lines) {
  if (!deps.Db || !shopRefusesNegativeStock(ctx, deps)) return std::vector<StockShortItem>{};
  auto location = pos::ResolveStockLocationID(ctx, *deps.Db, tillRegisterIDBestEffort(ctx, deps));
  if (!location) return Fail(Wrap(location.error(), "stock location"));
  pos::SaleInput sale;
  sale.SaleType = "sale";
  for (const auto& l : lines) {
    if (l.IsGiftVoucherLine() || (l.ItemID.empty() && l.VariantID.empty())) continue;
    pos::SaleLineInput s;
    s.ItemID = l.ItemID;
    s.VariantID = l.VariantID;
    s.Name = l.Name;
    s.Qty = l.Qty;
    s.LocationID = *location;
    sale.Lines.push_back(std::move(s));
  }
  if (sale.Lines.empty()) return std::vector<StockShortItem>{};
  auto st = pos::CheckSaleStockNow(ctx, *deps.Db, sale);
  if (st) return std::vector<StockShortItem>{};
  if (auto items = shortItemsOf(st.error(), sale.Lines)) return std::move(*items);
  return Fail(st.error());
}

std::vector<std::string> peopleWhoMaySellShort(const Context& ctx, const Deps& deps) {
  std::vector<std::string> names;
  if (!deps.AuthSvc) return names;
  auto& repo = deps.AuthSvc->Repo();
  auto users = repo.ListActiveUsersWithPIN(ctx, repo.handle());
  if (!users) {
    logging::L().Warnf("stock: who may sell beyond stock: {}", users.error());
    return names;
  }
  for (const auto& u : *users) {
    auto may = repo.HasPermission(ctx, repo.handle(), u.Role, kSellBeyondStockAction);
    if (!may) {
      logging::L().Warnf("stock: who may sell beyond stock: role {}: {}", u.Role, may.error());
      continue;
    }
    if (*may) names.push_back(u.DisplayName.empty() ? u.Username : u.DisplayName);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  if (names.size() > kMaxNamesShown) names.resize(kMaxNamesShown);
  return names;
}

}  // namespace cv::pages::checkout
