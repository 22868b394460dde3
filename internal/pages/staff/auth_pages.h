#pragma once
// The browser side of staff sign-in: the PIN pad page with its first-run
// form, sign-out, the idle lock, the page on which staff change their own
// PIN and the session chip that shows who is signed in. The handlers keep no
// state: PIN checks, the lock-out, sessions and the idle lock belong to the
// authentication service, and these routes turn its answers into cookies,
// redirects, pages and audit rows. The same routes steer a self-order kiosk
// (its seeded user "kiosk" switches the till into self-order mode).

#include <optional>
#include <string>
#include <string_view>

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
class ResponseWriter;
}  // namespace cv::http

namespace cv::pages {
struct Deps;
struct SaleServices;
}  // namespace cv::pages

namespace cv::pages::staff {


// "/login", "/api/auth/{login,setup,logout,idle-lock}", "/pin",
// "/api/pin/change" and "/ui/session-chip". deps, sale and svc outlive the
// router; the lock's park of the sale in progress tells sale's signer.
void registerAuth(auth::Router& router, const Deps& deps, const SaleServices& sale, auth::Service& svc);

// The sign-in page as a document of its own (status 200), showing the
// first-run form while no active user has a PIN. next is "kiosk" or "".
void renderLoginPage(http::ResponseWriter& w, http::Request& r, const Deps& deps, auth::Service& svc,
                     std::string_view message_key, std::string_view next);

// A satellite till in self-order mode, whose staff sign in for maintenance
// without leaving it.
bool kioskMaintenanceTill(const Context& ctx, const Deps& deps);

}  // namespace cv::pages::staff
