#include "internal/l10n/request_locale.h"

#include "internal/l10n/locale.h"
#include "internal/l10n/translate.h"
#include "platform/http/http.h"

namespace cv::l10n {

namespace {

std::optional<std::string_view> FirstQueryValue(const http::Request& r, std::string_view name) {
  const auto* all = r.query().All(name);
  if (!all || all->empty()) return std::nullopt;
  return std::string_view(all->front());
}

// The cookie values stay alive in the caller's frame while the plain functions read them.
struct Inputs {
  std::optional<std::string> cv_lang, self_order_lang;
  LocaleRequest req;
  // A request without cookies or a query (a till's own idle screen, most
  // asset-free pages) skips the look-ups that would find nothing.
  explicit Inputs(const http::Request& r) {
    if (r.header().Has("Cookie")) {
      cv_lang = r.Cookie(kLocaleCookie);
      self_order_lang = r.Cookie(kSelfOrderLocaleCookie);
    }
    req.path = r.path();
    if (!r.raw_query().empty()) req.lang = FirstQueryValue(r, "lang");
    if (cv_lang) req.cv_lang = *cv_lang;
    if (self_order_lang) req.self_order_lang = *self_order_lang;
  }
};

}  // namespace

std::string ResolveLocale(http::ResponseWriter& w, const http::Request& r) {
  Inputs in(r);
  ResolvedLocale out = ResolveLocale(in.req);
  if (!out.cookie_value.empty()) w.header().Add("Set-Cookie", LocaleCookieHeader(out.cookie_value));
  return std::move(out.locale);
}

std::string RequestLocale(const http::Request& r) {
  Inputs in(r);
  return RequestLocale(in.req);
}

std::optional<std::string> LocaleOverride(const http::Request& r) {
  auto cookie = r.Cookie(kLocaleCookie);
  if (!cookie) return std::nullopt;
  return LocaleOverride(std::optional<std::string_view>(*cookie));
}

std::string queryBannerKey(const http::Request& r, std::string_view name) {
  auto v = FirstQueryValue(r, name);
  return queryBannerKey(v ? *v : std::string_view());
}

}  // namespace cv::l10n
