// The self-order entry screen: a table's code binds the guest's phone to a
// table session; a kiosk device shows the welcome of the next customer; any
// other device is asked to scan its table's code. Opening the screen changes
// no basket: the kiosk's new visit starts with the tap that posts
// "/self-order/start".

#include "internal/auth/middleware.h"
#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/l10n/locale.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/selforder/kiosk_devices.h"
#include "internal/pages/selforderscreens/routes_internal.h"
#include "internal/pages/window_state.h"
#include "internal/pos/service.h"
#include "internal/render/funcs.h"
#include "internal/render/render.h"
#include "internal/tables/tables_repo.h"
#include "platform/http/http.h"
#include "platform/template/value.h"

namespace cv::pages::selforderscreens {

// Chooses which screen of the entry page a guest sees, and turns the welcome's taps into redirects
// to the shop. entry tries a table code first, then kiosk enrolment, then the basket the request
// already has; each way out renders through renderSelfOrderPage. start and language check the
// language code before they change anything, and answer with a 303. Table session, kiosk device
// and chosen language travel in cookies, so these are set before a body is written; the rate
// limiter is the one thing counted across requests here.
inline void TemplateFields(tmpl::Fields<selfOrderLanguage>& f) {
  f("Code", &selfOrderLanguage::Code)("NativeName", &selfOrderLanguage::NativeName)("Current",
                                                                                     &selfOrderLanguage::Current);
}

namespace {

// A browser keeps a cookie at most this long; the kiosk's is renewed by every enrolment.
constexpr int64_t kKioskCookieMaxAge = 400LL * 24 * 3600;

// 303 makes the browser follow with a GET even after a POST, so reloading the shop does not post
// the start again and empty the basket a second time.
void seeOther(http::ResponseWriter& w, std::string_view to) {
  w.header().Set("Location", std::string(to));
  w.WriteHeader(303);
}

tmpl::Map entryData(const Context& ctx, const Deps& deps, std::string_view locale, std::string_view screen,
                    bool kiosk) {
  return tmpl::Map{{"title", tmpl::Value(l10n::T(locale, "page.title.self_order").str())},
                   {"shopName", tmpl::Value(kioskShopName(ctx, deps))},
                   {"Screen", tmpl::Value(std::string(screen))},
                   {"Kiosk", tmpl::Value(kiosk)}};
}

void renderEntry(http::ResponseWriter& w, http::Request& r, const Deps& deps, std::string_view locale,
                 std::string_view screen, bool kiosk, tmpl::Map extra = {}) {
  tmpl::Map data = entryData(r.context(), deps, locale, screen, kiosk);
  // extra is merged last, so a key it shares with entryData wins; it was taken by value, which is
  // why its values can be moved out.
  for (auto& [k, v] : extra) data[k] = std::move(v);
  renderSelfOrderPage(w, r, locale, "ui/pages/self_order.html", "self_order.html", tmpl::Value(std::move(data)));
}

}  // namespace

void renderSelfOrderPage(http::ResponseWriter& w, http::Request& r, std::string_view locale, std::string_view file,
                         std::string_view name, tmpl::Value data) {
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  // The same address gives different pages depending on cookies, so a stored copy could show one
  // guest's screen to the next.
  w.header().Set("Cache-Control", "no-store");
  render::RenderWith({std::string(file)}, render::FuncsFor(locale))(name, std::move(data))(w, r);
}

void renderRefusedEntry(http::ResponseWriter& w, http::Request& r, basketRefusal refusal) {
  // Deps are not needed for the refusal screens beyond the shop name, which
  // they leave out: a guest who cannot order here is told so, nothing more.
  std::string locale = l10n::ResolveLocale(w, r);
  if (refusal == basketRefusal::kSessionEnded) {
    http::Cookie gone{.name = std::string(kSessionCookie), .path = "/", .max_age = 0, .http_only = true,
                      .same_site = http::SameSite::kLax};
    http::SetCookie(w, gone);
  }
  // Carries the same four keys as entryData, filled by hand because that needs Deps; a key the
  // template comes to need must be added in both places.
  tmpl::Map data{{"title", tmpl::Value(l10n::T(locale, "page.title.self_order").str())},
                 {"shopName", tmpl::Value("")},
                 {"Screen", tmpl::Value(refusal == basketRefusal::kSessionEnded ? "ended" : "scan")},
                 {"Kiosk", tmpl::Value(false)}};
  renderSelfOrderPage(w, r, locale, "ui/pages/self_order.html", "self_order.html", tmpl::Value(std::move(data)));
}

// The limiter belongs to the object, not to a request, so its count of 20 a minute holds across
// requests as long as one entryRoutes serves them all.
entryRoutes::entryRoutes(const Deps& deps, const SaleServices& sale)
    : deps_(deps),
      sale_(sale),
      limiter_(std::make_shared<pairRateLimiter>(std::chrono::minutes(1), kAttemptsPerMinute)) {}

// Runs on every entry that no table code settled, so a device that already is a kiosk returns at
// once and no second key is made. Otherwise it needs a staff session cookie, a user behind it and
// the "settings" permission, in that order; a miss at any step returns false and the guest flow
// goes on.
bool entryRoutes::enrolKioskDevice(http::ResponseWriter& w, http::Request& r) {
  if (kioskDevice(deps_, r)) return true;
  auto token = r.Cookie(auth::kSessionCookie);
  if (!token || token->empty() || !deps_.AuthSvc) return false;
  auto user = deps_.AuthSvc->ResolveNoTouch(r.context(), *token);
  if (!user) return false;
  // The permission check and the log line below take just the request, so the user has to be
  // attached to it first.
  auth::WithUser(r, std::move(*user));
  if (!canPerform(deps_, r, "settings")) return false;
  // The key is stored before the cookie is sent; when storing fails no cookie goes out and the
  // device stays an ordinary one.
  auto key = selforder::rememberKioskDevice(r.context(), deps_);
  if (!key) {
    logging::L().Errorf("self-order: make this device a kiosk: {}", key.error());
    return false;
  }
  http::SetCookie(w, {.name = std::string(selforder::kKioskDeviceCookie), .value = *key, .path = "/",
                      .max_age = kKioskCookieMaxAge, .http_only = true, .same_site = http::SameSite::kStrict});
  logging::L().Infof("self-order: {} made the device at {} a kiosk", signedInID(r), sourceOf(r));
  return true;
}

void entryRoutes::entry(http::ResponseWriter& w, http::Request& r) {
  const Context& ctx = r.context();
  std::string table_token(TrimSpace(r.query().Get("table")));
  // An empty code, absent services, a failed read, an unknown code and a disabled table all fall
  // through to the checks below instead of ending in an error page.
  if (!table_token.empty() && sale_.SelfOrderSessions && deps_.Db) {
    auto found = tables::TablesRepo().TableByGuestToken(ctx, *deps_.Db, table_token);
    if (!found) logging::L().Warnf("self-order: read table by guest token: {}", found.error());
    if (found && found->Found && found->T.Enabled) {
      bindAnswer bound = bindSelfOrderTableSession(w, r, deps_, sale_, found->T, clock::Now(), limiter_.get());
      std::string locale = l10n::ResolveLocale(w, r);
      // One "busy" screen serves both refusals: kTillBusy sets TillBusy to true, kTableBusy to
      // false.
      if (bound.Refusal != bindRefusal::kNone) {
        return renderEntry(w, r, deps_, locale, "busy", false,
                           {{"TillBusy", tmpl::Value(bound.Refusal == bindRefusal::kTillBusy)}});
      }
      if (bound.Bound) {
        return renderEntry(w, r, deps_, locale, "welcome", false,
                           {{"idleResetSecs", tmpl::Value(int64_t{0})},
                            {"languages", tmpl::Value(selfOrderLanguages(locale))}});
      }
    }
  }
  const bool kiosk = enrolKioskDevice(w, r);
  selfOrderBasket b = selfOrderSession(deps_, sale_, r);
  // The kiosk cookie set a moment ago is in the response, not in this request, so selfOrderSession
  // may still answer kScanTable for a device just enrolled; the kiosk flag lets it through to the
  // welcome. An ended session is refused even on a kiosk.
  if (b.Refusal == basketRefusal::kSessionEnded || (b.Refusal == basketRefusal::kScanTable && !kiosk)) {
    return renderRefusedEntry(w, r, b.Refusal);
  }
  // A token means a phone with a live table session came back without the code in the address; it
  // gets the welcome with no idle reset, as right after binding.
  if (!b.Token.empty()) {
    std::string locale = l10n::ResolveLocale(w, r);
    return renderEntry(w, r, deps_, locale, "welcome", false,
                       {{"idleResetSecs", tmpl::Value(int64_t{0})},
                        {"languages", tmpl::Value(selfOrderLanguages(locale))}});
  }
  // The next customer at a kiosk starts in the shop's language; the last
  // customer's choice goes only when the new visit starts.
  std::string locale = localeWithoutGuestLanguage(r);
  renderEntry(w, r, deps_, locale, "welcome", true,
              {{"idleResetSecs", tmpl::Value(deps_.CurrentState().KioskIdleResetSeconds)},
               {"languages", tmpl::Value(selfOrderLanguages(locale))}});
}

void entryRoutes::start(http::ResponseWriter& w, http::Request& r) {
  std::string code(TrimSpace(r.FormValue("code")));
  // An unknown code turns back before the basket is looked up, so a bad request cannot empty it;
  // an empty code is allowed and means no language was chosen.
  if (!code.empty() && !l10n::InstalledLocale(code)) return seeOther(w, "/self-order");
  selfOrderBasket b = selfOrderSession(deps_, sale_, r);
  if (!b.Basket) return seeOther(w, "/self-order");
  // An empty token marks the shared kiosk basket, which must not carry one customer's lines to the
  // next. A table's basket is kept, so a guest who taps through the welcome again loses nothing.
  if (b.Token.empty()) {
    b.Basket->ResetBecause(std::string(kClearedReason));
    // With a code, rememberGuestLanguage below settles the cookie itself; without one, the last
    // customer's choice has to be dropped here.
    if (code.empty()) forgetGuestLanguage(w);
  }
  if (!code.empty()) rememberGuestLanguage(w, code);
  seeOther(w, "/self-order/shop");
}

// Touches the cookie and no basket, so a guest can change language in the middle of an order and
// keep the lines.
void entryRoutes::language(http::ResponseWriter& w, http::Request& r) {
  std::string code(TrimSpace(r.query().Get("code")));
  if (!l10n::InstalledLocale(code)) return seeOther(w, "/self-order");
  rememberGuestLanguage(w, code);
  seeOther(w, "/self-order/shop");
}

}  // namespace cv::pages::selforderscreens
