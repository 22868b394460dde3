#pragma once
// Cookies: read from a request's "Cookie" headers and written as "Set-Cookie"
// header values with the attributes a route names.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.h"
#include "platform/http/header.h"

namespace cv::http {

// t as an HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HTTPDate(Time t);

enum class SameSite { kDefault, kLax, kStrict, kNone };

struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  std::string domain;
  std::optional<Time> expires;
  // Seconds the browser keeps the cookie. Unset: no Max-Age (a session cookie
  // unless expires is set); 0 or less: "Max-Age=0", which deletes it at once.
  std::optional<int64_t> max_age;
  bool secure = false;
  bool http_only = false;
  SameSite same_site = SameSite::kDefault;
};

// The "Set-Cookie" value of c, or "" when its name is not a token. Bytes a
// cookie value may not hold are dropped and a value with a space or comma is
// quoted; a value holding CR, LF or NUL is kept as it is, so that the response
// writer refuses the whole header rather than writing a repaired cookie.
std::string FormatSetCookie(const Cookie& c);

// The name=value pairs of "Cookie" header values, in order; malformed pairs are
// skipped and quoted values unquoted.
std::vector<Cookie> ParseCookies(const std::vector<std::string>& header_values);
std::vector<Cookie> ParseCookies(const Header::ValueList& header_values);
// The value of the first cookie named name that ParseCookies would give,
// without making the others.
std::optional<std::string> FindCookie(const Header::ValueList& header_values, std::string_view name);

}  // namespace cv::http
