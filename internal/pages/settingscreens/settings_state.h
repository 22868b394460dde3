#pragma once
// The settings routes that change the shop's money and language state, the
// till's theme and any stored setting by its key, and the small notices of
// the settings page (a pending base plug-in, the signing-device provisioning).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace cv {
class Context;
}
namespace cv::auth {
class Router;
}

namespace cv::pages {
struct Deps;
struct DeviceServices;
struct SaleServices;
}  // namespace cv::pages

namespace cv::pages::settingscreens {


// A regional tag stays as it is; a bare language takes the regional variant
// of the same language from the confirmed shop locale or the country's
// default locale, in that order; else the pick itself.
std::string resolveShopLocalePick(std::string_view pick, std::string_view confirmed_locale,
                                  std::string_view country_default);

// A base plug-in the first run queued for installation.
struct basePluginSpec {
  std::string CanonicalType;  // "language" or "tax"
  std::string Locale;
  std::string Market;
  bool Prompted = false;
};
// The queue ("setup.pending_base_plugins"); a value that is not a list of
// entries counts as none.
Result<std::vector<basePluginSpec>> loadPendingBasePlugins(const Context& ctx, const Deps& deps);
Status savePendingBasePlugins(const Context& ctx, const Deps& deps, const std::vector<basePluginSpec>& list);

// Countries whose fiscal gate may refuse sales and whose signing-device notice
// cannot be dismissed (the code in either case, blanks around it ignored).
bool fiscalHardGate(std::string_view country);

// "POST /api/settings/save", "/theme", "/upsert", "/dismiss-pending-base-plugin",
// "/dismiss-tse-provisioning" and "/retry-tse-provisioning"; the money
// settings saved reach the sale engines and sale's table sessions.
void registerStateSettings(auth::Router& router, const Deps& deps, const DeviceServices& devices,
                           const SaleServices& sale);

}  // namespace cv::pages::settingscreens
