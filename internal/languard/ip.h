#pragma once
// IP addresses and networks as the LAN guard compares them. An IPv4 address
// written in IPv4-mapped IPv6 form is the IPv4 address; zones are dropped.
// Plain values, safe to share read-only.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cv::languard {

struct IP {
  // IPv4 in the first four bytes when v4.
  std::array<uint8_t, 16> bytes{};
  bool v4 = false;

  // A literal address ("192.168.1.20", "fe80::1%eth0", "::ffff:10.0.0.1");
  // nothing for anything else.
  static std::optional<IP> Parse(std::string_view text);
  int BitLen() const { return v4 ? 32 : 128; }
  bool IsLoopback() const;  // 127.0.0.0/8, ::1
  std::string String() const;
  bool operator==(const IP&) const = default;
};

struct Network {
  IP addr;  // host bits cleared
  int bits = 0;
  bool Contains(const IP& ip) const;
  bool operator==(const Network&) const = default;
};

// Go's net.SplitHostPort: "host:port", "[v6]:port" (the brackets dropped).
// Nothing for a value without a port part or with colons outside brackets.
std::optional<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view hostport);

}  // namespace cv::languard
