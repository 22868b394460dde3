/*
 * Runs a basket through the sale engine's own stock check before it is sold, by building a
 * provisional sale of its stocked lines and sorting the check's result into shortages and other
 * errors.
 */
#include "internal/pages/checkout/stock_short.h"

#include <algorithm>

#include "internal/db/db.h"
#include "internal/pages/deps.h"
#include "internal/pages/till_role.h"
#include "internal/pos/sales.h"
#include "internal/pos/till_register.h"
#include "internal/stock/stock_movements.h"

namespace cv::pages::checkout {

bool shopRefusesNegativeStock(const Context& ctx, const Deps& deps) {
  return !deps.CurrentState().AllowNegativeInventory && !deps.FollowsMainTill(ctx);
}

Result<std::vector<StockShortItem>> basketStockShortages(const Context& ctx, const Deps& deps,
                                                         const std::vector<pos::BasketLine>& lines) {
  if (!deps.Db || !shopRefusesNegativeStock(ctx, deps)) return std::vector<StockShortItem>{};
  auto location = pos::ResolveStockLocationID(ctx, *deps.Db, tillRegisterIDBestEffort(ctx, deps));
  if (!location) return Fail(Wrap(location.error(), "stock location"));
  pos::SaleInput sale;
  sale.SaleType = "sale";
  for (const auto& l : lines) {
    // A line with neither an item nor a variant id names nothing in stock to check.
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
  // A shortage comes back from the check as an error; shortItemsOf tells it from others and gives
  // the items. Any other error goes to the caller rather than passing for enough stock.
  if (auto items = shortItemsOf(st.error(), sale.Lines)) return std::move(*items);
  return Fail(st.error());
}

}  // namespace cv::pages::checkout
