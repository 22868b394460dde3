// A line added beyond its stock is said at once, where the cashier is
// looking, rather than only when the customer is about to pay.

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "internal/l10n/numbers.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/checkout/stock_short.h"
#include "internal/pages/deps.h"
#include "internal/pages/salescreen/pos_internal.h"
#include "internal/pos/service.h"
#include "platform/http/http.h"

namespace cv::pages::salescreen {

namespace {

using itemKey = std::pair<std::string_view, std::string_view>;  // item id, variant id

// What the lines hold of each item, in key order; views into the lines.
class itemQuantities {
 public:
  explicit itemQuantities(const std::vector<pos::BasketLine>& lines) {
    qty_.reserve(lines.size());
    for (const auto& l : lines) qty_.emplace_back(itemKey{l.ItemID, l.VariantID}, l.Qty);
    std::sort(qty_.begin(), qty_.end());
    size_t w = 0;
    for (size_t i = 0; i < qty_.size(); ++i) {
      if (w > 0 && qty_[w - 1].first == qty_[i].first) {
        qty_[w - 1].second += qty_[i].second;
      } else {
        qty_[w++] = qty_[i];
      }
    }
    qty_.resize(w);
  }
  std::optional<double> of(const itemKey& k) const {
    auto it = std::lower_bound(qty_.begin(), qty_.end(), k, [](const auto& e, const itemKey& key) { return e.first < key; });
    if (it == qty_.end() || it->first != k) return std::nullopt;
    return it->second;
  }

 private:
  std::vector<std::pair<itemKey, double>> qty_;
};

}  // namespace

std::vector<pos::BasketLine> linesBeforeAdd(const Context& ctx, const Deps& deps) {
  if (!deps.Engine || !checkout::shopRefusesNegativeStock(ctx, deps)) return {};
  return deps.Engine->Lines();
}

void writeBasketAfterAdd(const Deps& deps, http::ResponseWriter& w, http::Request& r,
                         const std::vector<pos::BasketLine>& before, pos::Basket after) {
  if (after.ToastMessage.empty() && checkout::shopRefusesNegativeStock(r.context(), deps)) {
    // Only an item the basket now holds more of can be newly short, so only
    // its lines are checked: the check costs what was added, not the basket.
    const itemQuantities was(before);
    const itemQuantities now(after.Lines);
    std::vector<pos::BasketLine> grown;
    for (const auto& l : after.Lines) {
      const itemKey k{l.ItemID, l.VariantID};
      if (auto had = was.of(k); !had || *had < *now.of(k)) grown.push_back(l);
    }
    auto shortages = checkout::basketStockShortages(r.context(), deps, grown);
    if (!shortages) {
      logging::L().Warnf("stock: the basket's stock could not be read: {}", shortages.error());
    } else if (!shortages->empty()) {
      for (const auto& s : *shortages) {
        auto had = was.of({s.ItemID, s.VariantID});
        if (had && *had >= s.InSale) continue;  // short before, and no more of it now
        std::string locale = l10n::ResolveLocale(w, r);
        after.ToastMessage = l10n::TM(locale, "pos.toast.stock_short_added",
                                      {{"name", msgfmt::Value(s.Name)},
                                       {"in_stock", msgfmt::Value(l10n::FormatQty(locale, s.InStock))}});
        after.ToastLevel = "warn";
        break;
      }
    }
  }
  writeBasket(w, r, std::move(after));
}

}  // namespace cv::pages::salescreen
