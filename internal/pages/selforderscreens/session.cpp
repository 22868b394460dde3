// Which basket a self-order request acts on, the table sessions' binding
// and cookies, the guest's language and the shop name of these screens.

#include <optional>

#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/l10n/locale.h"
#include "internal/l10n/numbers.h"
#include "internal/l10n/request_locale.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/pair_rate_limiter.h"
#include "internal/pages/selforder/kiosk_devices.h"
#include "internal/pages/selforderscreens/self_order.h"
#include "internal/pages/till_role.h"
#include "internal/pages/window_state.h"
#include "internal/pos/session_manager.h"
#include "internal/tables/tables_repo.h"
#include "platform/http/http.h"

namespace cv::pages::selforderscreens {

namespace {

// The attributes shared by this file's cookies. No lifetime is set, so the browser keeps them only
// for its own session. Lax still lets a cookie go along when a link from elsewhere opens the page,
// but not with a form posted from another site.
http::Cookie guestCookie(std::string_view name, std::string value) {
  return {.name = std::string(name), .value = std::move(value), .path = "/", .http_only = true,
          .same_site = http::SameSite::kLax};
}

// A browser replaces a cookie only when name and path match, so the removal is built from the same
// attributes as the cookie it ends.
void removeCookie(http::ResponseWriter& w, std::string_view name) {
  http::Cookie c = guestCookie(name, "");
  c.max_age = 0;
  http::SetCookie(w, c);
}

}  // namespace

bool kioskDevice(const Deps& deps, http::Request& r) {
  if (isLoopbackAddr(r.remote_addr())) return true;
  auto key = r.Cookie(selforder::kKioskDeviceCookie);
  if (!key || key->empty()) return false;
  auto known = selforder::kioskDeviceKnown(r.context(), deps, *key);
  // When the list cannot be read the device counts as unknown: a real kiosk is refused for the
  // moment, but no stranger gets the shared basket.
  if (!known) {
    logging::L().Warnf("self-order: read kiosk devices: {}", known.error());
    return false;
  }
  return *known;
}

// Token is filled only for a table session. An empty one beside a basket means the kiosk's, and
// callers tell the two apart by it.
selfOrderBasket selfOrderSession(const Deps& deps, const SaleServices& sale, http::Request& r) {
  if (auto token = r.Cookie(kSessionCookie); token && !token->empty()) {
    std::shared_ptr<pos::Service> basket = sale.SelfOrderSessions ? sale.SelfOrderSessions->Get(*token) : nullptr;
    // A token without a basket ends the search here. Falling through would let a guest whose
    // session is over write into the kiosk basket when the request comes from a kiosk device.
    if (!basket) return {.Refusal = basketRefusal::kSessionEnded};
    return {.Basket = std::move(basket), .Token = *token};
  }
  if (deps.KioskEngine && kioskDevice(deps, r)) return {.Basket = deps.KioskEngine};
  return {.Refusal = basketRefusal::kScanTable};
}

void releaseSelfOrderSession(http::ResponseWriter& w, const SaleServices& sale, std::string_view token) {
  // An empty token means the kiosk basket, which is shared and has nothing to release.
  if (token.empty() || !sale.SelfOrderSessions) return;
  sale.SelfOrderSessions->Remove(token);
  removeCookie(w, kSessionCookie);
}

// An answer that is neither bound nor refused with a reason means there was nothing to bind to,
// such as a disabled table.
bindAnswer bindSelfOrderTableSession(http::ResponseWriter& w, http::Request& r, const Deps& deps,
                                     const SaleServices& sale, const tables::Table& table, Time now,
                                     pairRateLimiter* limiter) {
  if (!sale.SelfOrderSessions || !table.Enabled) return {};
  selfOrderBasket current = selfOrderSession(deps, sale, r);
  // A cookie whose session has ended leaves the token empty too, so that phone counts as a new one
  // and spends an attempt with the limiter.
  const bool has_session = !current.Token.empty();
  if (!has_session && limiter && !limiter->allow(sourceOf(r))) return {.Refusal = bindRefusal::kTillBusy};
  pos::BindOutcome bound =
      sale.SelfOrderSessions->BindTable(table.ID, table.Label, current.Token, has_session ? current.Basket : nullptr,
                                        kBusyWithLines, kBusyEmpty, now);
  if (bound.Result == pos::BindResult::kTableBusy) return {.Refusal = bindRefusal::kTableBusy};
  if (bound.Result == pos::BindResult::kNoRoom) return {.Refusal = bindRefusal::kTillBusy};
  if (!bound.Basket) return {};
  // A phone that keeps its session gets no new cookie.
  if (bound.Token != current.Token) http::SetCookie(w, guestCookie(kSessionCookie, bound.Token));
  return {.Bound = true};
}

std::vector<selfOrderLanguage> selfOrderLanguages(std::string_view locale) {
  std::vector<std::string> locales = l10n::AvailableLocales();
  std::vector<selfOrderLanguage> out;
  // With fewer than two languages there is nothing to choose, and the list stays empty.
  if (locales.size() < 2) return out;
  // The size of the list stands for "not found". If the base language finds no match either, no
  // entry is marked as current.
  size_t current = locales.size();
  for (size_t i = 0; i < locales.size(); ++i) {
    if (locales[i] == locale) current = i;
  }
  if (current == locales.size()) {
    for (size_t i = 0; i < locales.size(); ++i) {
      if (l10n::baseLang(locales[i]) == l10n::baseLang(locale)) {
        current = i;
        break;
      }
    }
  }
  for (size_t i = 0; i < locales.size(); ++i) {
    out.push_back({.Code = locales[i], .NativeName = l10n::NativeLanguageName(locales[i]), .Current = i == current});
  }
  return out;
}

std::string kioskShopName(const Context& ctx, const Deps& deps) {
  std::string stored = shopNameOrEmpty(ctx, deps);
  if (!stored.empty()) return stored;
  if (!deps.Cfg) return {};
  std::string configured(TrimSpace(deps.Cfg->StoreName));
  // A placeholder counts as no name, so the result may be empty.
  return config::IsPlaceholderStoreName(configured) ? std::string() : configured;
}

// The guest's language cookie is left out of the request built here, so one customer's choice does
// not carry over to the next.
std::string localeWithoutGuestLanguage(const http::Request& r) {
  std::optional<std::string> staff = r.Cookie(l10n::kLocaleCookie);
  const auto* lang = r.query().All("lang");
  l10n::LocaleRequest req{.path = r.path()};
  if (lang && !lang->empty()) req.lang = lang->front();
  if (staff) req.cv_lang = *staff;
  return l10n::RequestLocale(req);
}

void rememberGuestLanguage(http::ResponseWriter& w, std::string_view code) {
  // The default language is kept as the absence of a cookie, and base languages are compared, so a
  // regional form of the default removes it too.
  if (l10n::baseLang(code) == l10n::baseLang(l10n::DefaultLocale())) return forgetGuestLanguage(w);
  http::SetCookie(w, guestCookie(l10n::kSelfOrderLocaleCookie, std::string(code)));
}

void forgetGuestLanguage(http::ResponseWriter& w) { removeCookie(w, l10n::kSelfOrderLocaleCookie); }

}  // namespace cv::pages::selforderscreens
