#pragma once
// The settings routes that change the shop's money and language state, the
// till's theme and any stored setting by its key, and the small notices of
// the settings page (a pending base plug-in, the signing-device provisioning).

#include <optional>
#include <string>
#include <string_view>

namespace cv::auth {
class Router;
}

namespace cv::pages {

struct Deps;

// A regional tag stays as it is; a bare language takes the regional variant
// of the same language from the confirmed shop locale or the country's
// default locale, in that order; else the pick itself.
std::string resolveShopLocalePick(std::string_view pick, std::string_view confirmed_locale,
                                  std::string_view country_default);

// Countries whose fiscal gate may refuse sales and whose signing-device notice
// cannot be dismissed (the code as given, upper case).
bool fiscalHardGate(std::string_view country);

// "POST /api/settings/save", "/theme", "/upsert", "/dismiss-pending-base-plugin",
// "/dismiss-tse-provisioning" and "/retry-tse-provisioning".
void registerStateSettings(auth::Router& router, const Deps& deps);

}  // namespace cv::pages
