/*
 * Binds the self-order addresses to their handlers, in two families that registerRoutes picks by
 * name. All routes are public, since guests do not sign in; for the shop's API the gate is the
 * basket instead. onBasket finds it for each request, refuses with a 403 when there is none, and
 * holds an edit claim around handlers that change it. Handler objects are shared by the routes
 * that use them and live as long as the router keeps those routes.
 */
#include "internal/pages/selforderscreens/routes.h"

#include <functional>
#include <memory>

#include "internal/auth/router.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/pages/basket_view.h"
#include "internal/pages/checkout/tender_abandon.h"
#include "internal/pages/deps.h"
#include "internal/pages/sale_services.h"
#include "internal/pages/selforderscreens/routes_internal.h"
#include "internal/pos/service.h"
#include "platform/http/http.h"

namespace cv::pages::selforderscreens {

namespace {

using basketHandler = void (shopRoutes::*)(http::ResponseWriter&, http::Request&, pos::Service&);

// A route of the shop's API on the request's basket; edits wait for no
// checkout but are refused while one runs.
http::Handler onBasket(const Deps& deps, const SaleServices& sale, std::shared_ptr<shopRoutes> routes, basketHandler h,
                       bool edit) {
  // deps and sale are captured by reference and must outlive the router; the handler object is
  // owned jointly through the shared pointer.
  return [&deps, &sale, routes = std::move(routes), h, edit](http::ResponseWriter& w, http::Request& r) {
    r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
    selfOrderBasket b = selfOrderSession(deps, sale, r);
    if (!b.Basket) return refuseBasket(w, r, b.Refusal);
    // Reads take no claim, so a guest can still see the cart while a checkout runs.
    if (!edit) return ((*routes).*h)(w, r, *b.Basket);
    if (!b.Basket->BeginBasketEdit()) return writeTenderInFlight(w, r);
    // Ends the claim on every way out, an exception included. It is made after BeginBasketEdit
    // succeeded, so a refused edit never ends a claim it did not get, and it is destroyed before
    // b, whose pointer keeps the basket alive.
    struct ender {
      pos::Service& s;
      ~ender() { s.EndBasketEdit(); }
    } end{*b.Basket};
    ((*routes).*h)(w, r, *b.Basket);
  };
}

// A family is found by its name here, so a new one needs a row as well as its function.
constexpr FamilyRoutesWith<SaleServices> kFamilies[] = {
    {"registerSelfOrder", registerSelfOrder},
    {"registerSelfOrderShop", registerSelfOrderShop},
};

}  // namespace

void refuseBasket(http::ResponseWriter& w, http::Request& r, basketRefusal refusal) {
  std::string locale = l10n::ResolveLocale(w, r);
  // Any refusal other than an ended session reads as "scan the table's code".
  std::string_view key = refusal == basketRefusal::kSessionEnded ? "selforder.session_ended" : "selforder.scan_table";
  http::PlainError(w, l10n::T(locale, key).str(), 403);
}

void registerSelfOrder(auth::Router& router, const Deps& deps, const SaleServices& sale) {
  // A table session that ends with card money taken gives it back.
  checkout::wireAbandonedTenderReversal(&deps, sale);
  // One object behind all three routes, so they share a single rate limiter.
  auto entry = std::make_shared<entryRoutes>(deps, sale);
  router.Handle(
      "GET /self-order", [entry](http::ResponseWriter& w, http::Request& r) { entry->entry(w, r); },
      auth::kPublicRoute);
  router.Handle(
      "POST /self-order/start", [entry](http::ResponseWriter& w, http::Request& r) { entry->start(w, r); },
      auth::kPublicRoute);
  router.Handle(
      "GET /self-order/language", [entry](http::ResponseWriter& w, http::Request& r) { entry->language(w, r); },
      auth::kPublicRoute);
}

void registerSelfOrderShop(auth::Router& router, const Deps& deps, const SaleServices& sale) {
  auto shop = std::make_shared<shopRoutes>(deps, sale);
  // The page is not wrapped in onBasket and gets no basket handed in, so shopRoutes::page has to
  // deal with a request that has none.
  router.Handle(
      "GET /self-order/shop", [shop](http::ResponseWriter& w, http::Request& r) { shop->page(w, r); },
      auth::kPublicRoute);
  struct api {
    const char* pattern;
    basketHandler h;
    bool edit;
  };
  // The flag follows the verb: each GET reads and each POST edits. A changing handler entered with
  // false would run without the claim, alongside a checkout.
  static constexpr api kAPI[] = {
      {"GET /api/self-order/cart", &shopRoutes::cart, false},
      {"GET /api/self-order/grid", &shopRoutes::grid, false},
      {"POST /api/self-order/scan", &shopRoutes::scan, true},
      {"GET /api/self-order/modifiers", &shopRoutes::modifiers, false},
      {"POST /api/self-order/scan-with-modifiers", &shopRoutes::scanWithModifiers, true},
      {"POST /api/self-order/line", &shopRoutes::line, true},
      {"POST /api/self-order/order-type", &shopRoutes::orderType, true},
      {"POST /api/self-order/remove", &shopRoutes::remove, true},
  };
  for (const api& a : kAPI) router.Handle(a.pattern, onBasket(deps, sale, shop, a.h, a.edit), auth::kPublicRoute);
  // Checkout bypasses onBasket too: no edit claim is taken around it here, and finding the basket
  // is left to its handlers.
  auto pay = std::make_shared<checkoutRoutes>(deps, sale);
  router.Handle(
      "GET /api/self-order/checkout", [pay](http::ResponseWriter& w, http::Request& r) { pay->open(w, r); },
      auth::kPublicRoute);
  router.Handle(
      "POST /api/self-order/checkout", [pay](http::ResponseWriter& w, http::Request& r) { pay->place(w, r); },
      auth::kPublicRoute);
}

bool registerRoutes(auth::Router& router, const Deps& deps, const SaleServices& services, std::string_view family) {
  return registerFamily(kFamilies, router, family, deps, services);
}

}  // namespace cv::pages::selforderscreens
