/*
 * Supplies the steps by which a new till gets its administrator, its shop name and a signed-in
 * browser. The account is found or made through the auth service's repository, while the name
 * check only validates text and returns a message key, saving nothing itself. The two cookie
 * functions write the same cookie, one with a token and one without.
 */
#include "internal/pages/first_boot.h"

#include <unicode/unistr.h>

#include "internal/auth/middleware.h"
#include "internal/auth/service.h"
#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/identity/auth_repo.h"
#include "platform/http/cookie.h"
#include "platform/http/http.h"

namespace cv::pages {

namespace {

// Letter case ignored in every script, not only in ASCII.
bool equalFold(std::string_view a, std::string_view b) {
  // The views need not end in a zero byte, so the length is passed along with the pointer.
  icu::UnicodeString fa = icu::UnicodeString::fromUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())));
  icu::UnicodeString fb = icu::UnicodeString::fromUTF8(icu::StringPiece(b.data(), static_cast<int32_t>(b.size())));
  return fa.foldCase() == fb.foldCase();
}

}  // namespace

// The list is searched twice, and the first search must finish before the second starts: an active
// admin at the end of the list still wins over an account named "admin" at its start. A failed
// read or write ends the call with that error, so no account is created on the strength of an
// unread list.
Result<std::string> ensureFirstBootAdmin(const Context& ctx, auth::Service& svc) {
  identity::AuthRepo& repo = svc.Repo();
  auto users = repo.ListUsers(ctx, repo.handle());
  if (!users) return Fail(users.error());
  for (const auto& u : *users) {
    if (u.Role == identity::kRoleAdmin && u.IsActive && u.ID != auth::kSystemUserID) return u.ID;
  }
  for (const auto& u : *users) {
    if (u.Username != "admin" || u.ID == auth::kSystemUserID) continue;
    if (auto st = repo.SetUserActive(ctx, repo.handle(), u.ID, true); !st) return Fail(st.error());
    return u.ID;
  }
  return repo.CreateUser(ctx, repo.handle(), "admin", "Administrator", identity::kRoleAdmin);
}

std::pair<std::string, std::string> firstBootStoreName(const http::Request& r, std::string_view name) {
  auto checked = config::CheckStoreName(name);
  if (!checked) {
    if (Is(checked.error(), config::ErrStoreNameInvalid)) return {{}, "settings.store_name.error_invalid_chars"};
    return {{}, "setup.error.store_name_required"};
  }
  std::string placeholder = l10n::T(l10n::RequestLocale(r), "setup.store.placeholder").str();
  // The cleaned name is compared, not the typed one, and the placeholder is trimmed too, so
  // neither spacing nor letter case lets the sample text through as a shop name.
  if (equalFold(*checked, TrimUnicodeSpace(placeholder))) return {{}, "setup.error.store_name_required"};
  return {std::move(*checked), {}};
}

void setSessionCookie(http::ResponseWriter& w, std::string_view token) {
  http::SetCookie(w, http::Cookie{.name = std::string(auth::kSessionCookie),
                                  .value = std::string(token),
                                  .path = "/",
                                  .max_age = kSessionCookieMaxAge,
                                  .http_only = true,
                                  .same_site = http::SameSite::kLax});
}

void clearSessionCookie(http::ResponseWriter& w) {
  // Name and path must equal those in setSessionCookie, since a browser treats a cookie with
  // another path as a different one and would keep the session's.
  http::SetCookie(w, http::Cookie{.name = std::string(auth::kSessionCookie),
                                  .path = "/",
                                  .max_age = 0,
                                  .http_only = true,
                                  .same_site = http::SameSite::kLax});
}

}  // namespace cv::pages
