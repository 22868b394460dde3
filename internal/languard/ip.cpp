#include "internal/languard/ip.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace cv::languard {

namespace {

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// An IPv4 address in the one form inet_pton reads: four decimal parts of 0 to
// 255 without leading zeros. The Host of nearly every request is one, and is
// read here without a copy or a library call; anything else goes the long way.
bool dottedQuad(std::string_view text, std::array<uint8_t, 16>& bytes) {
  size_t part = 0;
  int value = -1;  // before the part's first digit
  for (char c : text) {
    if (c == '.') {
      if (value < 0 || part == 3) return false;
      bytes[part++] = static_cast<uint8_t>(value);
      value = -1;
      continue;
    }
    if (c < '0' || c > '9' || value == 0) return false;
    value = (value < 0 ? 0 : value * 10) + (c - '0');
    if (value > 255) return false;
  }
  if (value < 0 || part != 3) return false;
  bytes[3] = static_cast<uint8_t>(value);
  return true;
}

}  // namespace

std::optional<IP> IP::Parse(std::string_view text) {
  if (IP quad{.v4 = true}; dottedQuad(text, quad.bytes)) return quad;
  size_t pct = text.find('%');
  bool zoned = pct != std::string_view::npos;
  // A zone names an interface of an IPv6 address and needs a name.
  if (zoned && pct + 1 == text.size()) return std::nullopt;
  std::string s(text.substr(0, pct));
  IP ip;
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    if (zoned) return std::nullopt;
    ip.v4 = true;
    std::memcpy(ip.bytes.data(), &v4, 4);
    return ip;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  std::memcpy(ip.bytes.data(), v6.s6_addr, 16);
  if (std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), ip.bytes.begin())) {
    std::array<uint8_t, 16> four{};
    std::copy(ip.bytes.begin() + 12, ip.bytes.end(), four.begin());
    ip.bytes = four;
    ip.v4 = true;
  }
  return ip;
}

bool IP::IsLoopback() const {
  if (v4) return bytes[0] == 127;
  for (int i = 0; i < 15; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[15] == 1;
}

std::string IP::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

bool Network::Contains(const IP& ip) const {
  if (ip.v4 != addr.v4) return false;
  int full = bits / 8;
  if (!std::equal(addr.bytes.begin(), addr.bytes.begin() + full, ip.bytes.begin())) return false;
  if (int rest = bits % 8; rest != 0) {
    uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
    if ((ip.bytes[full] & mask) != addr.bytes[full]) return false;
  }
  return true;
}

std::optional<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view hp) {
  if (hp.starts_with('[')) {
    size_t close = hp.find(']');
    if (close == std::string_view::npos || close + 1 >= hp.size() || hp[close + 1] != ':') return std::nullopt;
    std::string_view host = hp.substr(1, close - 1);
    std::string_view port = hp.substr(close + 2);
    if (port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    return std::pair{host, port};
  }
  // One pass: every request's Host and client address come here.
  size_t colon = std::string_view::npos;
  for (size_t i = 0; i < hp.size(); ++i) {
    if (hp[i] == '[' || hp[i] == ']') return std::nullopt;
    if (hp[i] != ':') continue;
    if (colon != std::string_view::npos) return std::nullopt;  // colons outside brackets
    colon = i;
  }
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{hp.substr(0, colon), hp.substr(colon + 1)};
}

}  // namespace cv::languard
