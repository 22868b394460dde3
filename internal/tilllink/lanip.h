#pragma once
// This till's IPv4 addresses on the shop network: never loopback, never a
// self-assigned link-local address, never the unspecified address. Two
// replaceable functions stand between the choice and the operating system.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace cv::tilllink {

using IPv4Addr = std::array<uint8_t, 4>;

struct NetInterface {
  bool up = false;
  bool loopback = false;
  // Addresses as text ("192.168.1.5", "fe80::1", "::ffff:10.0.0.2", with or
  // without "/prefix"); none when they could not be read.
  std::optional<std::vector<std::string>> addrs;
};

// The system's interfaces in its order; none when they cannot be listed.
extern std::function<std::optional<std::vector<NetInterface>>()> listInterfaces;
// The local address of a connected UDP socket towards target ("host:port"); none when it cannot be opened.
extern std::function<std::optional<std::string>(const std::string& target)> dialUDP;

std::vector<IPv4Addr> IPv4s();
// The first of IPv4s in dotted form.
Result<std::string> IPv4();

}  // namespace cv::tilllink
