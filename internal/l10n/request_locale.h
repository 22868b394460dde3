#pragma once
// Locale resolution for a request of the handler API: the query, the cookies
// and the path of the request fed to the plain-input functions of locale.h.

#include <optional>
#include <string>
#include <string_view>

namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http

namespace cv::l10n {

// The request's locale; a "lang" in the address also remembers the choice in
// the "cv_lang" cookie (Path "/", a year, readable by the page script).
std::string ResolveLocale(http::ResponseWriter& w, const http::Request& r);
// The request's locale; writes nothing.
std::string RequestLocale(const http::Request& r);
// The locale of the request's "cv_lang" cookie while it is still valid.
std::optional<std::string> LocaleOverride(const http::Request& r);
// The banner key named by the query parameter name, as queryBannerKey of translate.h.
std::string queryBannerKey(const http::Request& r, std::string_view name);

}  // namespace cv::l10n
