/*
 * Renders the sale screen's basket fragment, reads numbers from its forms and registers the basket
 * routes. A handler's basket goes through basketViewFor and renderBasketText to writeBasket, which
 * sends it in the request's locale. Routes wrapped in basketEdit or abandonOp first claim the
 * basket from the service and answer 409 when it declines, so the inner handler does not run. The
 * claim is given back when the handler returns. The routes keep a reference to the shared
 * dependencies, which must outlive the router.
 */
#include "internal/pages/pos_api.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/httpx/funcs.h"
#include "internal/httpx/render.h"
#include "internal/httpx/request_locale.h"
#include "internal/httpx/translate.h"
#include "internal/httpx/translate_mode.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/errors.h"
#include "internal/pages/pos_internal.h"
#include "internal/pages/pos_stores.h"
#include "internal/pages/tender.h"
#include "internal/pages/tender_abandon.h"
#include "internal/pos/service.h"
#include "platform/http/http.h"
#include "platform/http/json.h"

namespace cv::pos {

std::string lineQtyText(const BasketLine& l) {
  if (l.IsWeighed) return fmt::format("{:.2f}", l.Qty);
  // Rounded rather than cut, so a quantity held as 2.9999999 still shows as 3.
  return fmt::format("{}", static_cast<int64_t>(std::llround(l.Qty)));
}

bool lineChangedElsewhere(const Basket& b) {
  // No key means no change was reported, so there is nothing to look for; without this test an
  // empty key would match no line and read as changed elsewhere.
  if (b.LineChangedKey.empty()) return false;
  for (const auto& l : b.Lines) {
    if (l.LineKey == b.LineChangedKey) return false;
  }
  return true;
}

}  // namespace cv::pos

namespace cv::pages {

namespace {

const std::vector<std::string>& basketFiles() {
  // The fragment alone: the layout's other templates are not needed to render it.
  static const std::vector<std::string> files{"ui/partials/basket.html"};
  return files;
}

}  // namespace

// --- Form readers ----------------------------------------------------------

namespace {

// Arabic-Indic and Persian digits and the Arabic decimal separator as the
// ASCII the number readers take: a cashier types in the digits of the screen.
std::string asciiDigits(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Each of these characters takes two bytes in UTF-8, so a lone last byte cannot be one and is
    // copied as it is.
    if (i + 1 < text.size()) {
      unsigned char d = static_cast<unsigned char>(text[i + 1]);
      // Arabic-Indic digits are D9 A0 to D9 A9: the bytes D9 A5 become "5". The extra step of i
      // skips the second byte, which would otherwise be copied too.
      if (c == 0xD9 && d >= 0xA0 && d <= 0xA9) {
        out += static_cast<char>('0' + (d - 0xA0));
        ++i;
        continue;
      }
      // Persian digits are DB B0 to DB B9.
      if (c == 0xDB && d >= 0xB0 && d <= 0xB9) {
        out += static_cast<char>('0' + (d - 0xB0));
        ++i;
        continue;
      }
      if (c == 0xD9 && d == 0xAB) {
        out += '.';
        ++i;
        continue;
      }
    }
    // Everything else passes through unchanged, so a character that does not belong in a number is
    // still there for the number reader to refuse.
    out += static_cast<char>(c);
  }
  return out;
}

}  // namespace

std::optional<double> parseFinite(std::string_view raw) {
  std::string ascii = asciiDigits(raw);
  // The view points into ascii, which therefore has to be a named local that lives to the end of
  // the function.
  std::string_view text = TrimSpace(ascii);
  if (text.empty()) return std::nullopt;
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  // The whole text must be used up, so "2kg" and "1,5" give none. from_chars also accepts "inf"
  // and "nan", which is why the finite test is needed.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

double positiveQtyOr1(std::string_view text) {
  auto d = parseFinite(text);
  // "-2", "0" and "abc" all read as 1, so a caller that must tell a bad quantity from a real 1
  // needs parseFinite instead.
  return d && *d > 0 ? *d : 1.0;
}

std::optional<int64_t> parseInt(std::string_view raw) {
  std::string ascii = asciiDigits(raw);
  // Not trimmed, unlike parseFinite: " 5" gives none. So do "+5", "5.0" and a number too large for
  // 64 bits.
  std::string_view text = ascii;
  if (text.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Six decimals at most: 1.5 goes from "1.500000" to "1.5", and 10 from "10.000000" to "10",
// because the loop stops at the point.
std::string plainQty(double q) {
  std::string s = fmt::format("{:.6f}", q);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  // A tiny negative such as -0.0000001 rounds to "-0.000000" and is stripped to "-0".
  if (s == "-0") s = "0";
  return s;
}

// --- The basket view -------------------------------------------------------

Result<BasketView> basketViewFor(http::ResponseWriter& w, http::Request& r) {
  std::string locale = httpx::ResolveLocale(w, r);
  // The functions bound to the template depend on the locale and the request, so the set is
  // prepared for each request and not kept between them.
  auto set = httpx::ClonedTemplate("pages.BasketView", "basket.html",
                                   httpx::withTranslateMode(httpx::withHelpHref(httpx::FuncsFor(locale), r), &r),
                                   basketFiles());
  if (!set) return Fail(set.error());
  return BasketView{std::move(*set)};
}

Result<std::string> renderBasketText(const BasketView& view, const pos::Basket& b) {
  return view.Tpl.ExecuteToString("basket", tmpl::Value(b));
}

void writeBasket(http::ResponseWriter& w, http::Request& r, const pos::Basket& b, int status) {
  auto view = basketViewFor(w, r);
  if (!view) return LogAndLocalizedError(w, r, 500, "basket.error.server", "basket", view.error());
  // Rendered to text before any header goes out, so a template error can still be answered with a
  // 500 instead of breaking off a half-sent page.
  auto html = renderBasketText(*view, b);
  if (!html) return LogAndLocalizedError(w, r, 500, "basket.error.server", "basket", html.error());
  // A content type the route has already set is kept.
  if (w.header().Get("Content-Type").empty()) w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(*html);
}

void writeBasketToast(http::ResponseWriter& w, http::Request& r, pos::Basket b, std::string message,
                      std::string_view level) {
  // b is the function's own copy, so the toast is not left on the caller's basket.
  b.ToastMessage = std::move(message);
  b.ToastLevel = std::string(level);
  writeBasket(w, r, b);
}

// Meant to be placed inside a larger page: a missing engine or a failed render gives an empty
// string, not an error response, so the page around it can still be sent. Failures of the view and
// the render are logged.
std::string inlineBasketHTML(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!deps.Engine) return {};
  auto view = basketViewFor(w, r);
  if (!view) {
    logging::L().Warnf("index: inline basket: {}", view.error());
    return {};
  }
  auto html = renderBasketText(*view, deps.Engine->Scan(""));
  if (!html) {
    logging::L().Warnf("index: inline basket: {}", html.error());
    return {};
  }
  return std::move(*html);
}

// --- Guards ----------------------------------------------------------------

void writeTenderInFlight(http::ResponseWriter& w, http::Request& r) {
  std::string locale = httpx::ResolveLocale(w, r);
  // htmx then leaves the basket on screen as it is instead of replacing it with the JSON error,
  // and the trigger raises an event that page script can listen for.
  w.header().Set("HX-Reswap", "none");
  w.header().Set("HX-Trigger", R"({"tender-in-flight":{}})");
  http::WriteJSONError(w, 409, "tender_in_flight", httpx::T(locale, "pos.tender.in_flight").str());
}

http::Handler basketEdit(const Deps& deps, http::Handler next) {
  return [&deps, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // This copy keeps the service alive until the handler is done, even if the shared pointer in
    // deps changes meanwhile.
    std::shared_ptr<pos::Service> basket = deps.Engine;
    if (!basket) return LocalizedError(w, r, 503, "basket.error.server");
    if (!basket->BeginBasketEdit()) return writeTenderInFlight(w, r);
    // The destructor ends the edit on every way out of the handler, an exception included. It is
    // created only after BeginBasketEdit succeeded, so a refused request never ends an edit it did
    // not begin, and it is destroyed before the pointer that keeps the service alive.
    struct ender {
      pos::Service& s;
      ~ender() { s.EndBasketEdit(); }
    } end{*basket};
    next(w, r);
  };
}

// Works like basketEdit but claims the basket for dropping the sale. BeginAbandon and EndAbandon
// have to stay paired in the same way.
http::Handler abandonOp(const Deps& deps, http::Handler next) {
  return [&deps, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    std::shared_ptr<pos::Service> basket = deps.Engine;
    if (!basket) return LocalizedError(w, r, 503, "basket.error.server");
    if (!basket->BeginAbandon()) return writeTenderInFlight(w, r);
    struct ender {
      pos::Service& s;
      ~ender() { s.EndAbandon(); }
    } end{*basket};
    next(w, r);
  };
}

// True only for the caller that put the key in; a second one gets false until release. A caller
// that got false must not release, or it would free the key under the one still working.
bool keyedInFlight::acquire(std::string_view key) {
  std::lock_guard lk(mu_);
  return keys_.emplace(key).second;
}

void keyedInFlight::release(std::string_view key) {
  std::lock_guard lk(mu_);
  // Releasing a key that is not held does nothing.
  if (auto it = keys_.find(key); it != keys_.end()) keys_.erase(it);
}

keyedInFlight& processKeyedInFlight() {
  // One set for the whole process, made on first use; the language makes that first use safe
  // across threads.
  static keyedInFlight k;
  return k;
}

// --- Routes ----------------------------------------------------------------

void registerBasket(auth::Router& router, const Deps& deps) {
  router.Handle(
      "/ui/basket",
      [&deps](http::ResponseWriter& w, http::Request& r) {
        auto view = basketViewFor(w, r);
        if (!view) return LogAndLocalizedError(w, r, 500, "basket.error.server", "basket", view.error());
        if (!deps.Engine) return LocalizedError(w, r, 503, "basket.error.server");
        // Sent as a header because the fragment itself is rendered from the basket alone. It must
        // be set before WriteHeader.
        if (deps.Engine->TenderInFlight()) w.header().Set("X-CV-Tender-In-Flight", "1");
        auto html = renderBasketText(*view, deps.Engine->Scan(""));
        if (!html) return LogAndLocalizedError(w, r, 500, "basket.error.server", "basket", html.error());
        w.header().Set("Content-Type", "text/html; charset=utf-8");
        // The basket changes between requests, so a cached copy would show an old sale.
        w.header().Set("Cache-Control", "no-store");
        w.WriteHeader(200);
        (void)w.Write(*html);
      },
      auth::kSignedInRoute);
}

void registerPOSAPI(auth::Router& router, const Deps& deps) {
  // A basket that drops a tender which took card money gives it back
  // through the plug-in that took it.
  wireAbandonedTenderReversal(&deps);
  // Each bound route holds a share of the stores, so they outlive this function and last as long
  // as a route that uses them.
  auto stores = std::make_shared<posStores>(*deps.Db);
  // Fits a handler taking the dependencies and stores to the plain handler form the router and the
  // guards take.
  auto bind = [&deps, stores](void (*fn)(const Deps&, const posStores&, http::ResponseWriter&, http::Request&)) {
    return [&deps, stores, fn](http::ResponseWriter& w, http::Request& r) { fn(deps, *stores, w, r); };
  };
  auto scan = bind(handleScan);
  // Basket edits come from the sale screen's own posts only: a link from
  // another site, which a browser follows with GET, changes nothing.
  router.Handle("POST /api/pos/scan", scan, auth::kSignedInRoute);
  router.Handle("POST /api/pos/identify/plugin/pick", bind(handleIdentifyPick), auth::kSignedInRoute);
  // The guard goes outside the bound handler, so a refused request never reaches it.
  router.Handle("POST /api/pos/remove", basketEdit(deps, bind(handleRemove)), auth::kSignedInRoute);
  router.Handle("POST /api/pos/age-check", basketEdit(deps, bind(handleAgeCheck)), auth::kSignedInRoute);
  router.Handle("POST /api/pos/line", basketEdit(deps, bind(handleLine)), auth::kSignedInRoute);
  router.Handle("POST /api/pos/discount", basketEdit(deps, bind(handleDiscount)), auth::kSignedInRoute);
  router.Handle("POST /api/pos/order-type", basketEdit(deps, bind(handleOrderType)), auth::kSignedInRoute);
  router.Handle("POST /api/pos/table", basketEdit(deps, bind(handleTable)), auth::kSignedInRoute);
  // Clearing the sale changes state: POST only, under the same-origin rule.
  router.Handle("POST /api/pos/reset", abandonOp(deps, bind(handleReset)), auth::kSignedInRoute);
  // The picker reads only; its post adds a line and is a basket edit.
  router.Handle("GET /ui/pos/modifiers", bind(handleModifierPicker), auth::kSignedInRoute);
  router.Handle("POST /api/pos/scan-with-modifiers", basketEdit(deps, bind(handleScanWithModifiers)),
                auth::kSignedInRoute);
  registerTender(router, deps);
}

}  // namespace cv::pages
