/*
 * Turns Cookie values into "Set-Cookie" text and "Cookie" request lines back into pairs.
 * FormatSetCookie checks the name, filters the value, path and domain, and appends the attributes
 * in a fixed order. Reading goes through forEachCookie, the one parser behind both ParseCookies
 * overloads and FindCookie, so a full list and a lookup by name agree on which pairs count. No
 * state is kept between calls.
 */
#include "platform/http/cookie.h"

#include <ctime>

#include <fmt/format.h>

#include "internal/logging/logger.h"
#include "platform/http/text.h"

namespace cv::http {

namespace {

bool ValidCookieValueByte(char c) {
  auto b = static_cast<unsigned char>(c);
  return 0x20 <= b && b < 0x7f && b != '"' && b != ';' && b != '\\';
}

bool HasCRLFNul(std::string_view s) { return !IsSafeFieldValue(s); }

std::string SanitizeValue(const Cookie& c) {
  if (HasCRLFNul(c.value)) return c.value;
  std::string out;
  bool dropped = false;
  for (char ch : c.value) {
    if (ValidCookieValueByte(ch)) {
      out += ch;
    } else {
      dropped = true;
    }
  }
  if (dropped) logging::L().Warnf("http: invalid byte in value of cookie {} dropped", Quote(c.name));
  // Decided on the filtered text. No double quote or backslash can be left in it, so wrapping
  // needs no escaping.
  if (!out.empty() && (out.front() == ' ' || out.front() == ',' || out.back() == ' ' || out.back() == ',' ||
                       out.find_first_of(" ,") != std::string::npos)) {
    return "\"" + out + "\"";
  }
  return out;
}

// A semicolon would end the attribute and begin another, so "/a;b" becomes "/ab".
std::string SanitizeAttr(std::string_view s) {
  if (HasCRLFNul(s)) return std::string(s);
  std::string out;
  for (char ch : s) {
    auto b = static_cast<unsigned char>(ch);
    if (b >= 0x20 && b < 0x7f && ch != ';') out += ch;
  }
  return out;
}

}  // namespace

std::string HTTPDate(Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  // The _r form fills the local tm, so concurrent calls share no buffer.
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string FormatSetCookie(const Cookie& c) {
  if (!IsToken(c.name)) {
    logging::L().Warnf("http: cookie with invalid name {} not written", Quote(c.name));
    return {};
  }
  std::string out = c.name + "=" + SanitizeValue(c);
  if (!c.path.empty()) out += "; Path=" + SanitizeAttr(c.path);
  if (!c.domain.empty()) out += "; Domain=" + SanitizeAttr(c.domain);
  if (c.expires) out += "; Expires=" + HTTPDate(*c.expires);
  if (c.max_age) out += fmt::format("; Max-Age={}", *c.max_age > 0 ? *c.max_age : 0);
  if (c.http_only) out += "; HttpOnly";
  if (c.secure) out += "; Secure";
  switch (c.same_site) {
    case SameSite::kDefault: break;
    case SameSite::kLax: out += "; SameSite=Lax"; break;
    case SameSite::kStrict: out += "; SameSite=Strict"; break;
    case SameSite::kNone: out += "; SameSite=None"; break;
  }
  return out;
}

namespace {

// Calls each(name, value) for every well-formed pair of a Cookie line, in
// order, until it answers true; true when it did.
template <typename Each>
bool forEachCookie(std::string_view line, Each&& each) {
  while (!line.empty()) {
    size_t semi = line.find(';');
    std::string_view part = TrimOWS(line.substr(0, semi));
    // The line moves on before any check can skip the pair, so every pass makes progress and the
    // loop ends.
    line = semi == std::string_view::npos ? std::string_view{} : line.substr(semi + 1);
    // Splits at the first "=", so "a=b=c" is name "a" with value "b=c".
    size_t eq = part.find('=');
    if (part.empty() || eq == std::string_view::npos) continue;
    std::string_view name = part.substr(0, eq), value = part.substr(eq + 1);
    if (!IsToken(name)) continue;
    // The length check keeps a lone quote from counting as both ends; it then fails the byte check
    // and the pair is skipped.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    bool ok = true;
    for (char ch : value) ok = ok && ValidCookieValueByte(ch);
    if (!ok) continue;
    if (each(name, value)) return true;
  }
  return false;
}

void parseCookieLine(std::string_view line, std::vector<Cookie>& out) {
  forEachCookie(line, [&](std::string_view name, std::string_view value) {
    out.push_back(Cookie{.name = std::string(name), .value = std::string(value)});
    // Never answers true, so the walk covers the whole line.
    return false;
  });
}

}  // namespace

std::vector<Cookie> ParseCookies(const std::vector<std::string>& header_values) {
  std::vector<Cookie> out;
  for (std::string_view line : header_values) parseCookieLine(line, out);
  return out;
}

std::vector<Cookie> ParseCookies(const Header::ValueList& header_values) {
  std::vector<Cookie> out;
  for (std::string_view line : header_values) parseCookieLine(line, out);
  return out;
}

std::optional<std::string> FindCookie(const Header::ValueList& header_values, std::string_view name) {
  std::optional<std::string> found;
  for (std::string_view line : header_values) {
    // Copies only the matching value. Answering true ends this line's walk and, through the break,
    // the later lines too. An empty value still counts as found.
    if (forEachCookie(line, [&](std::string_view n, std::string_view value) {
          if (n != name) return false;
          found.emplace(value);
          return true;
        })) {
      break;
    }
  }
  return found;
}

}  // namespace cv::http
