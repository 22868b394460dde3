/*
 * Ties the order type prompt to the kind of shop and to what a sales report shows. Setup stores
 * "off" for retail and service shops that have no mode yet, and the report's rows are then hidden
 * while the mode is off, unless takeaway was sold.
 */
#include "internal/pages/papers/order_types.h"

#include <algorithm>

#include "internal/base/context.h"
#include "internal/render/shell.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/settings/store.h"

namespace cv::pages::papers {

namespace {
constexpr std::string_view kPromptKey = "sale.order_type_prompt";
}

void applyShopTypeOrderTypeDefault(const Context& ctx, const Deps& deps, std::string_view shop_type) {
  if (shop_type != "retail" && shop_type != "service") return;
  if (!deps.Settings) return;
  auto stored = deps.Settings->Get(ctx, kPromptKey);
  if (!stored) {
    logging::L().Warnf("setup: read {}: {}", kPromptKey, stored.error());
    return;
  }
  // A mode chosen before stays, whatever it is.
  if (*stored) return;
  if (auto st = deps.Settings->Set(ctx, kPromptKey, "off"); !st) {
    logging::L().Warnf("setup: set {}=off for shop_type \"{}\": {}", kPromptKey, shop_type, st.error());
    return;
  }
  // The running mode changes only after the store has taken the value, so a failed write leaves
  // both as they were.
  render::InitOrderTypePromptMode("off");
}

std::vector<reports::OrderTypeSales> eodOrderTypesForDisplay(std::vector<reports::OrderTypeSales> rows) {
  if (render::orderTypePromptModeVal() != "off") return rows;
  // A shop that switched order types off after selling takeaway still sees those sales.
  bool takeaway = std::any_of(rows.begin(), rows.end(), [](const auto& r) { return r.OrderType == "takeaway"; });
  // One takeaway row keeps the whole list, the other order types included.
  if (takeaway) return rows;
  return {};
}

}  // namespace cv::pages::papers
