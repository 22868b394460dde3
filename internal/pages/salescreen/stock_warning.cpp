// A line added beyond its stock is said at once, where the cashier is
// looking, rather than only when the customer is about to pay.

#include <map>
#include <utility>

#include "internal/l10n/numbers.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/checkout/stock_short.h"
#include "internal/pages/deps.h"
#include "internal/pages/salescreen/pos_internal.h"
#include "platform/http/http.h"

namespace cv::pages::salescreen {

namespace {

using itemKey = std::pair<std::string, std::string>;  // item id, variant id

std::map<itemKey, double> qtyByItem(const std::vector<pos::BasketLine>& lines) {
  std::map<itemKey, double> out;
  for (const auto& l : lines) out[{l.ItemID, l.VariantID}] += l.Qty;
  return out;
}

}  // namespace

void writeBasketAfterAdd(const Deps& deps, http::ResponseWriter& w, http::Request& r,
                         const std::vector<pos::BasketLine>& before, pos::Basket after) {
  if (after.ToastMessage.empty()) {
    auto shortages = checkout::basketStockShortages(r.context(), deps, after.Lines);
    if (!shortages) {
      logging::L().Warnf("stock: the basket's stock could not be read: {}", shortages.error());
    } else if (!shortages->empty()) {
      const auto was = qtyByItem(before);
      for (const auto& s : *shortages) {
        auto it = was.find({s.ItemID, s.VariantID});
        if (it != was.end() && it->second >= s.InSale) continue;  // short before, and no more of it now
        std::string locale = l10n::ResolveLocale(w, r);
        after.ToastMessage = l10n::TM(locale, "pos.toast.stock_short_added",
                                      {{"name", msgfmt::Value(s.Name)},
                                       {"in_stock", msgfmt::Value(l10n::FormatQty(locale, s.InStock))}});
        after.ToastLevel = "warn";
        break;
      }
    }
  }
  writeBasket(w, r, after);
}

}  // namespace cv::pages::salescreen
