#pragma once
// The route handlers of the self-order screens, shared by this package's
// route files and its tests.

#include <memory>
#include <string>
#include <string_view>

#include "internal/pages/pair_rate_limiter.h"
#include "internal/pages/sale_services.h"
#include "internal/pages/selforderscreens/self_order.h"

namespace cv::tmpl {
class Value;
}
namespace cv::auth {
class Router;
}

namespace cv::pages::selforderscreens {

// A standalone page (no staff layout) of the package in the locale.
void renderSelfOrderPage(http::ResponseWriter& w, http::Request& r, std::string_view locale, std::string_view file,
                         std::string_view name, tmpl::Value data);
// The entry page telling the guest why the screen is closed to them: scan
// the table's code, or the session ended (whose cookie goes).
void renderRefusedEntry(http::ResponseWriter& w, http::Request& r, basketRefusal refusal);
// 403 with the refusal's text, for the shop's API.
void refuseBasket(http::ResponseWriter& w, http::Request& r, basketRefusal refusal);
// The cart fragment of the basket with a toast (an error from status 400 on).
void renderKioskCartWithMessage(http::ResponseWriter& w, http::Request& r, const Deps& deps, const SaleServices& sale,
                                pos::Service& basket, std::string_view message, int status);

// "GET /self-order", "POST /self-order/start", "GET /self-order/language".
class entryRoutes {
 public:
  entryRoutes(const Deps& deps, const SaleServices& sale);
  void entry(http::ResponseWriter& w, http::Request& r);
  void start(http::ResponseWriter& w, http::Request& r);
  void language(http::ResponseWriter& w, http::Request& r);

 private:
  // Makes this device a kiosk when a person who may change settings is
  // signed in on it; true when it is one now.
  bool enrolKioskDevice(http::ResponseWriter& w, http::Request& r);
  const Deps& deps_;
  const SaleServices& sale_;  // the table sessions
  std::shared_ptr<pairRateLimiter> limiter_;
};

// The shop page and its API; each API handler is given the request's basket.
class shopRoutes {
 public:
  shopRoutes(const Deps& deps, const SaleServices& sale) : deps_(deps), sale_(sale) {}
  void page(http::ResponseWriter& w, http::Request& r);
  void cart(http::ResponseWriter& w, http::Request& r, pos::Service& basket);
  void grid(http::ResponseWriter& w, http::Request& r, pos::Service& basket);
  void scan(http::ResponseWriter& w, http::Request& r, pos::Service& basket);
  void modifiers(http::ResponseWriter& w, http::Request& r, pos::Service& basket);
  void scanWithModifiers(http::ResponseWriter& w, http::Request& r, pos::Service& basket);
  void line(http::ResponseWriter& w, http::Request& r, pos::Service& basket);
  void orderType(http::ResponseWriter& w, http::Request& r, pos::Service& basket);
  void remove(http::ResponseWriter& w, http::Request& r, pos::Service& basket);

 private:
  const Deps& deps_;
  const SaleServices& sale_;  // the tile grid, the payment plug-ins, the readers and the table sessions
};

// "GET" and "POST /api/self-order/checkout".
class checkoutRoutes {
 public:
  checkoutRoutes(const Deps& deps, const SaleServices& sale);
  void open(http::ResponseWriter& w, http::Request& r);
  void place(http::ResponseWriter& w, http::Request& r);

 private:
  void counter(http::ResponseWriter& w, http::Request& r, pos::Service& basket, std::string_view token);
  void onDevice(http::ResponseWriter& w, http::Request& r, pos::Service& basket, std::string_view token);
  const Deps& deps_;
  const SaleServices& sale_;  // the fiscal gate, the signer, the payment plug-ins, the readers and the table sessions
  std::shared_ptr<pairRateLimiter> limiter_;
};

void registerSelfOrder(auth::Router& router, const Deps& deps, const SaleServices& sale);
void registerSelfOrderShop(auth::Router& router, const Deps& deps, const SaleServices& sale);

}  // namespace cv::pages::selforderscreens
