/*
 * Recasts a stock refusal as items a screen can show, and filters the active PIN users down to
 * those whose role may override it. The two functions share no state and need no order between
 * them. Failed user or permission lookups are logged and shorten the list of names; the caller
 * gets no error.
 */
#include "internal/pos/stock_short.h"

#include <algorithm>

#include "internal/db/db.h"
#include "internal/identity/auth_repo.h"
#include "internal/logging/logger.h"
#include "internal/pos/sales.h"
#include "internal/stock/stock_movements.h"

namespace cv::pos {

namespace {

// At most this many names: the screen says who to ask, not the staff list.
constexpr size_t kMaxNamesShown = 5;

}  // namespace

std::optional<std::vector<StockShortItem>> shortItemsOf(const Error& err,
                                                        const std::vector<SaleLineInput>& lines) {
  const auto* shortfall = As<stock::StockShortfall>(err);
  // Nothing, unlike an empty list, tells the caller that err is some other failure.
  if (!shortfall) return std::nullopt;
  std::vector<StockShortItem> out;
  for (const auto& k : shortfall->Keys) {
    // The key was built from a line's own ids, so one of them matches exactly.
    auto line = std::find_if(lines.begin(), lines.end(), [&](const SaleLineInput& l) {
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

std::vector<std::string> peopleWhoMaySellShort(const Context& ctx, db::DB& db) {
  std::vector<std::string> names;
  identity::AuthRepo repo(db);
  auto users = repo.ListActiveUsersWithPIN(ctx, db);
  if (!users) {
    logging::L().Warnf("stock: who may sell beyond stock: {}", users.error());
    return names;
  }
  for (const auto& u : *users) {
    // A role that cannot be checked drops only this person; the rest are still looked up.
    auto may = repo.HasPermission(ctx, db, u.Role, kSellBeyondStockAction);
    if (!may) {
      logging::L().Warnf("stock: who may sell beyond stock: role {}: {}", u.Role, may.error());
      continue;
    }
    if (*may) names.push_back(u.DisplayName.empty() ? u.Username : u.DisplayName);
  }
  // unique removes only neighbouring duplicates, so sorting comes first, and the cut comes last so
  // that repeats take no place: seven names with one repeat become six, then five.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  if (names.size() > kMaxNamesShown) names.resize(kMaxNamesShown);
  return names;
}

}  // namespace cv::pos
