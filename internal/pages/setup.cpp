/*
 * Guards the first run of a till: it opens the setup form while no one can sign in yet and judges
 * the shop name entered there. The route asks the auth service on each request whether the first
 * run is still due, so the form closes by itself once setup is done.
 */
#include "internal/pages/setup.h"

#include <unicode/unistr.h>

#include "internal/auth/router.h"
#include "internal/auth/service.h"
#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/httpx/request_locale.h"
#include "internal/httpx/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/auth_pages.h"
#include "platform/http/http.h"

namespace cv::pages {

namespace {

// Letter case ignored in every script, not only in ASCII.
bool equalFold(std::string_view a, std::string_view b) {
  // Both sides are folded, not lowercased, so "MY SHOP" equals "my shop" and "ß" equals "SS".
  icu::UnicodeString fa = icu::UnicodeString::fromUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())));
  icu::UnicodeString fb = icu::UnicodeString::fromUTF8(icu::StringPiece(b.data(), static_cast<int32_t>(b.size())));
  return fa.foldCase() == fb.foldCase();
}

}  // namespace

std::pair<std::string, std::string> firstBootStoreName(const http::Request& r, std::string_view name) {
  auto checked = config::CheckStoreName(name);
  if (!checked) {
    // Any other refusal falls through to the "required" key.
    if (Is(checked.error(), config::ErrStoreNameInvalid)) return {{}, "settings.store_name.error_invalid_chars"};
    return {{}, "setup.error.store_name_required"};
  }
  std::string placeholder = httpx::T(httpx::RequestLocale(r), "setup.store.placeholder").str();
  // The placeholder is looked up in the request's language, so the same name may pass in another.
  if (equalFold(*checked, TrimUnicodeSpace(placeholder))) return {{}, "setup.error.store_name_required"};
  return {std::move(*checked), {}};
}

void registerSetup(auth::Router& router, const Deps& deps, auth::Service& svc) {
  router.Handle("GET /setup", [&deps, &svc](http::ResponseWriter& w, http::Request& r) {
    auto first = svc.NeedsFirstBoot(r.context());
    if (!first) {
      logging::L().Errorf("[page-error] {} {} 500: first-boot check failed: {}", r.method(), r.path(), first.error());
      return http::PlainError(w, "setup unavailable", 500);
    }
    // Reached only after the error check, since *first has no value on failure.
    if (!*first) return http::Redirect(w, r, "/", 303);
    renderLoginPage(w, r, deps, svc, "", "");
  }, auth::kPublicRoute);  // the first run comes before anyone can sign in
}

}  // namespace cv::pages
