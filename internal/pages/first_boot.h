#pragma once
// What a till's first start shares between the sign-in page's first-run
// form and the first-run wizard: the administrator who receives the first
// PIN, the shop's name as the first run takes it, and the session cookie
// that signs the new administrator in.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"

namespace cv {
class Context;
}
namespace cv::auth {
class Service;
}
namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http

namespace cv::pages {

// The session cookie lives as long as the session may.
inline constexpr int64_t kSessionCookieMaxAge = 12 * 60 * 60;

// The administrator who receives the first-run PIN: the first active admin
// (never "system"), else the account named "admin" switched on, else a new
// "admin" account.
Result<std::string> ensureFirstBootAdmin(const Context& ctx, auth::Service& svc);

// The cleaned shop name and "", or "" and the message key refusing it:
// "settings.store_name.error_invalid_chars" for line breaks, tabs or hidden
// characters; "setup.error.store_name_required" for an empty or too long
// name, a placeholder, or the localised placeholder of "setup.store.placeholder".
std::pair<std::string, std::string> firstBootStoreName(const http::Request& r, std::string_view name);

// "cv_session" set to the token, or cleared.
void setSessionCookie(http::ResponseWriter& w, std::string_view token);
void clearSessionCookie(http::ResponseWriter& w);

}  // namespace cv::pages
