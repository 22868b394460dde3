/*
 * Answers two yes-or-no questions for the till; the market one tests the country first, so the
 * database is read only where that country requires a device receipt for each sale.
 */
#include "internal/pages/fiscal_device_market.h"

#include "internal/base/text.h"
#include "internal/db/db.h"
#include "internal/fiscal/market_rules.h"
#include "internal/pages/deps.h"
#include "internal/pluginreg/plugin_repo.h"

namespace cv::pages {

bool fiscalDevicePluginActive(const Context& ctx, const Deps& deps) {
  if (!deps.Db) return false;
  auto active = pluginreg::PluginRepo().PluginActive(ctx, *deps.Db, kFiscalDevicePluginID);
  // The first test is that the read succeeded, the second is its answer.
  return active && *active;
}

bool fiscalDeviceMarketActive(const Context& ctx, const Deps& deps) {
  if (!fiscal::RequiresPerSaleDeviceReceipt(deps.CurrentState().Country)) return false;
  return fiscalDevicePluginActive(ctx, deps);
}

}  // namespace cv::pages
