/*
 * Checks a shipment's carrier, tracking number and tracking URL in that order and stops at the
 * first broken rule, returning the field with a message key for the screen. The carrier is free
 * text, so it is decoded with ICU and judged by code point; the number and the URL are limited in
 * bytes and must match an ASCII pattern from end to end. The patterns are the only shared state,
 * each built once on first use.
 */
#include "internal/channelorders/shipment.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

#include <arpa/inet.h>

#include <re2/re2.h>

namespace cv::channelorders {

namespace {

constexpr std::string_view kCarrier = "carrier";
constexpr std::string_view kTrackingNumber = "tracking_number";
constexpr std::string_view kTrackingURL = "tracking_url";

// The ranges and the category complete each other: U+2028, the line separator, is not in Cf, while
// the tag character U+E0001 is in Cf but in none of the ranges.
bool invisible(UChar32 c) {
  return c < 32 || (c >= 127 && c <= 159) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF ||
         u_charType(c) == U_FORMAT_CHAR;
}

// The code points of s, or -1 when s is not valid UTF-8.
int64_t codePoints(std::string_view s) {
  int64_t n = 0;
  int32_t i = 0;
  const auto len = static_cast<int32_t>(s.size());
  while (i < len) {
    UChar32 c;
    // U8_NEXT moves i past the sequence and sets c negative when it is malformed.
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, len, c);
    if (c < 0) return -1;
    ++n;
  }
  return n;
}

const RE2& trackingNumberPattern() {
  static const RE2 re("^[A-Za-z0-9 ._/-]+$");
  return re;
}

const RE2& trackingURLPattern() {
  static const RE2 re(
      "^https://(?:[A-Za-z0-9-]+)(?:\\.[A-Za-z0-9-]+)+(?::[0-9]+)?"
      "(?:/(?:[A-Za-z0-9._~!$&'()*+,;=:@/-]|%[0-9A-Fa-f]{2})*"
      "(?:\\?(?:[A-Za-z0-9._~!$&'()*+,;=:@/?-]|%[0-9A-Fa-f]{2})*)?"
      "(?:#(?:[A-Za-z0-9._~!$&'()*+,;=:@/?-]|%[0-9A-Fa-f]{2})*)?)?$");
  return re;
}

bool validTrackingURL(std::string_view url) {
  if (url.size() > kMaxTrackingURLBytes) return false;
  if (!RE2::FullMatch(re2::StringPiece(url.data(), url.size()), trackingURLPattern())) return false;
  std::string_view host = url.substr(std::string_view("https://").size());
  host = host.substr(0, host.find_first_of("/?#"));
  if (auto colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  const std::string h(host);
  unsigned char addr[16];
  if (inet_pton(AF_INET, h.c_str(), addr) == 1 || inet_pton(AF_INET6, h.c_str(), addr) == 1) return false;
  // inet_pton accepts only the four-part IPv4 form; this also refuses shortened numeric hosts such
  // as "10.1".
  if (std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; })) return false;
  // Host names ignore case, so the comparison is made in lower case.
  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower != "localhost" && !lower.ends_with(".localhost");
}

}  // namespace

bool Printable(std::string_view s) {
  int32_t i = 0;
  const auto len = static_cast<int32_t>(s.size());
  while (i < len) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, len, c);
    if (c < 0 || invisible(c)) return false;
  }
  return true;
}

ShipmentProblem ValidateShipment(std::string_view carrier, std::string_view tracking_number,
                                 std::string_view tracking_url) {
  if (carrier.empty()) return {std::string(kCarrier), "channel_orders.error.carrier_required"};
  const int64_t carrier_len = codePoints(carrier);
  if (carrier_len < 0 || carrier_len > static_cast<int64_t>(kMaxCarrierCodePoints) || !Printable(carrier)) {
    return {std::string(kCarrier), "channel_orders.error.carrier_invalid"};
  }
  // An empty number or URL skips its check, so a carrier alone is a valid shipment.
  if (!tracking_number.empty() &&
      (tracking_number.size() > kMaxTrackingNumberBytes || !Printable(tracking_number) ||
       !RE2::FullMatch(re2::StringPiece(tracking_number.data(), tracking_number.size()), trackingNumberPattern()))) {
    return {std::string(kTrackingNumber), "channel_orders.error.tracking_number_invalid"};
  }
  if (!tracking_url.empty() && !validTrackingURL(tracking_url)) {
    return {std::string(kTrackingURL), "channel_orders.error.tracking_url_invalid"};
  }
  return {};
}

}  // namespace cv::channelorders
