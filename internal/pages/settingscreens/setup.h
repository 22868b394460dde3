#pragma once
// The first-run wizard of a fresh till (no active user can sign in yet):
// "GET /setup", one page whose steps ask the language, the country, a German
// shop's business identity, the shop's and this till's names, the shop type
// and the administrator's PIN, and "POST /api/setup", which stores every
// answer, makes the administrator and signs them in.

#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"

namespace cv {
class Context;
}
namespace cv::auth {
class Router;
class Service;
}
namespace cv::http {
class Request;
}  // namespace cv::http

namespace cv::pages {
struct Deps;
struct PluginServices;
struct SaleServices;
}  // namespace cv::pages

namespace cv::pages::settingscreens {


// "GET /setup" (303 to "/" once the till is set up; 500 "setup unavailable"
// when that cannot be told) and "POST /api/setup"; the money settings set
// reach the sale engines and sale's table sessions. deps, sale and svc
// outlive the router.
void registerSetup(auth::Router& router, const Deps& deps, const PluginServices& plugins, const SaleServices& sale,
                   auth::Service& svc);

// "POST /api/setup/update-check" and "POST /api/setup/update-apply": the
// wizard's first step offers a newer release, never blocking the setup.
void registerSetupUpdate(auth::Router& router, auth::Service& svc);
std::string setupUpdateBannerHTML(std::string_view locale, std::string_view version);
std::string setupUpdateAlreadyCurrentHTML(std::string_view locale);
std::string setupUpdateRestartingHTML(std::string_view locale);
std::string setupUpdateApplyFailedHTML(std::string_view locale);

// The six shop types the wizard offers, in their order.
bool knownShopType(std::string_view type);

// Stores a known shop type in "shop.type" (others and "" are ignored), brings
// the built-in layouts in line and applies the type's order-type default.
Status saveSetupShopType(const Context& ctx, const Deps& deps, const PluginServices& plugins,
                         std::string_view shop_type);

// The gift-voucher item under its name in locale, unless one exists; a
// failure is logged.
void seedDefaultGiftVoucherItem(const Context& ctx, const Deps& deps, std::string_view locale);

}  // namespace cv::pages::settingscreens
