/*
 * Registers the basket's routes and wraps them in guards that bracket each request with calls on
 * the shared engine. A request passes the sign-in rule of its route, then heldBy, then basketEdit
 * or abandonOp where the route uses one, and last the handler. The two brackets must be opened
 * before the handler touches the basket and closed after it, and a request that cannot open one is
 * answered without reaching the handler. The handlers share one set of stores, built once at
 * registration.
 */
#include "internal/pages/salescreen/pos_api.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "internal/auth/middleware.h"
#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/render/funcs.h"
#include "internal/render/render.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/render/translate_mode.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/errors.h"
#include "internal/pages/salescreen/pos_internal.h"
#include "internal/pages/salescreen/pos_stores.h"
#include "internal/pages/basket_view.h"
#include "internal/pages/form_values.h"
#include "internal/pages/checkout/tender_abandon.h"
#include "internal/pos/service.h"
#include "platform/http/http.h"
#include "platform/http/json.h"


namespace cv::pages::salescreen {


// --- Guards ----------------------------------------------------------------

http::Handler heldBy(const Deps& deps, http::Handler next) {
  // The user is noted after the handler has run. Because the other guards wrap their whole body in
  // this one, a refused edit notes the user too. Without an engine or a user it does nothing more.
  return [&deps, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    next(w, r);
    auto user = auth::FromContext(r);
    if (deps.Engine && user) deps.Engine->NoteHolder(user->ID);
  };
}

http::Handler basketEdit(const Deps& deps, http::Handler next) {
  return heldBy(deps, [&deps, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // The local shared_ptr keeps this basket alive through the request and makes sure the closing
    // call goes to the same one that was opened.
    std::shared_ptr<pos::Service> basket = deps.Engine;
    if (!basket) return LocalizedError(w, r, 503, "basket.error.server");
    if (!basket->BeginBasketEdit()) return writeEditRefused(w, r, *basket);
    // The destructor closes the edit on every way out of the handler, including an exception. It
    // is declared only after BeginBasketEdit succeeded, so a refused edit is never closed.
    struct ender {
      pos::Service& s;
      ~ender() { s.EndBasketEdit(); }
    } end{*basket};
    next(w, r);
  });
}

http::Handler abandonOp(const Deps& deps, http::Handler next) {
  return heldBy(deps, [&deps, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    std::shared_ptr<pos::Service> basket = deps.Engine;
    if (!basket) return LocalizedError(w, r, 503, "basket.error.server");
    // The same pattern with its own pair of calls, for an operation that drops the whole sale and
    // not just a part of it. A refusal here is answered as a tender in flight.
    if (!basket->BeginAbandon()) return writeTenderInFlight(w, r);
    struct ender {
      pos::Service& s;
      ~ender() { s.EndAbandon(); }
    } end{*basket};
    next(w, r);
  });
}

// --- Routes ----------------------------------------------------------------

void registerBasket(auth::Router& router, const Deps& deps) {
  router.Handle(
      "/ui/basket",
      [&deps](http::ResponseWriter& w, http::Request& r) {
        auto view = basketViewFor(w, r);
        if (!view) return LogAndLocalizedError(w, r, 500, "basket.error.server", "basket", view.error());
        if (!deps.Engine) return LocalizedError(w, r, 503, "basket.error.server");
        // Tells the screen that a tender is running. Headers have to be set before WriteHeader
        // sends them.
        if (deps.Engine->TenderInFlight()) w.header().Set("X-CV-Tender-In-Flight", "1");
        // The page is rendered in full before anything is sent, so a failure can still be answered
        // with a 500.
        auto html = renderBasketText(*view, deps.Engine->Scan(""));
        if (!html) return LogAndLocalizedError(w, r, 500, "basket.error.server", "basket", html.error());
        w.header().Set("Content-Type", "text/html; charset=utf-8");
        w.header().Set("Cache-Control", "no-store");
        w.WriteHeader(200);
        w.Write(*html).Ignore("the client hung up; there is no one left to answer");
      },
      auth::kSignedInRoute);
}

void registerPOSAPI(auth::Router& router, const Deps& deps, const SaleServices& sale) {
  // A basket that drops a tender which took card money gives it back
  // through the plug-in that took it.
  checkout::wireAbandonedTenderReversal(&deps, sale);
  // Each bound handler holds its own shared_ptr, so the stores live as long as the routes. deps is
  // held by reference and must outlive them.
  auto stores = std::make_shared<posStores>(*deps.Db);
  // Turns a plain function of four arguments into a handler of two by filling in deps and the
  // stores.
  auto bind = [&deps, stores](void (*fn)(const Deps&, const posStores&, http::ResponseWriter&, http::Request&)) {
    return [&deps, stores, fn](http::ResponseWriter& w, http::Request& r) { fn(deps, *stores, w, r); };
  };
  auto scan = bind(handleScan);
  // Basket edits come from the sale screen's own posts only: a link from
  // another site, which a browser follows with GET, changes nothing.
  router.Handle("POST /api/pos/scan", heldBy(deps, scan), auth::kSignedInRoute);
  // Like the scan, this post is wrapped in heldBy alone, so no edit is opened around it here.
  router.Handle("POST /api/pos/identify/plugin/pick", heldBy(deps, bind(handleIdentifyPick)), auth::kSignedInRoute);
  router.Handle("POST /api/pos/remove", basketEdit(deps, bind(handleRemove)), auth::kSignedInRoute);
  router.Handle("POST /api/pos/age-check", basketEdit(deps, bind(handleAgeCheck)), auth::kSignedInRoute);
  router.Handle("POST /api/pos/line", basketEdit(deps, bind(handleLine)), auth::kSignedInRoute);
  router.Handle("POST /api/pos/discount", basketEdit(deps, bind(handleDiscount)), auth::kSignedInRoute);
  router.Handle("POST /api/pos/order-type", basketEdit(deps, bind(handleOrderType)), auth::kSignedInRoute);
  router.Handle("POST /api/pos/table", basketEdit(deps, bind(handleTable)), auth::kSignedInRoute);
  // Clearing the sale changes state: POST only, under the same-origin rule.
  router.Handle("POST /api/pos/reset",
                abandonOp(deps, [&deps, &sale, stores](http::ResponseWriter& w, http::Request& r) {
                  // The reset also needs the sale services, which bind does not pass on, so it has
                  // a lambda of its own. It refers to sale, which must outlive the router.
                  handleReset(deps, sale, *stores, w, r);
                }),
                auth::kSignedInRoute);
  // The picker reads only; its post adds a line and is a basket edit.
  router.Handle("GET /ui/pos/modifiers", bind(handleModifierPicker), auth::kSignedInRoute);
  router.Handle("POST /api/pos/scan-with-modifiers", basketEdit(deps, bind(handleScanWithModifiers)),
                auth::kSignedInRoute);
}

}  // namespace cv::pages::salescreen
