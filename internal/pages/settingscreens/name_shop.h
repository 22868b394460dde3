#pragma once
// The shop naming gate: while the shop's name is a placeholder or this till
// has no name, a manager's page navigations go to "/name-shop" first, which
// asks only for what is missing and then continues where the manager was
// going. Cashiers are never sent there, and selling is never blocked. The
// status strip "/ui/shop-name-notice" reminds a manager on every other page.

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "platform/http/response.h"

namespace cv {
class Context;
}
namespace cv::auth {
class Router;
}
namespace cv::http {
class Request;
}

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::settingscreens {


struct missingNames {
  bool shop = false;
  bool till = false;
};

// Sits right inside sign-in: redirects a manager's page navigation while a name is missing.
http::Handler nameShopGate(http::Handler next, const Deps& deps);
// A GET page navigation to a path the gate guards.
bool nameShopGateCandidate(const http::Request& r);
// Nothing is missing on a till that follows a main till; a shop name is
// missing only when its row exists and holds a placeholder.
Result<missingNames> missingShopNames(const Context& ctx, const Deps& deps);
// The path to continue to, or "/settings" for anything unsafe, foreign or the page itself.
std::string safeNameShopNext(std::string_view next);
// Whether the page that sent the request (HX-Current-URL, else Referer) is at path.
bool requestFromPage(const http::Request& r, std::string_view path);

// "GET /name-shop" and "POST /name-shop".
void registerNameShop(auth::Router& router, const Deps& deps);
// "GET /ui/shop-name-notice".
void registerShopNameNoticeUI(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::settingscreens
