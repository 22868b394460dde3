/*
 * Checks how a request's host, the listen address and the connection's local address combine into
 * the address a pairing code carries. The two network lookups in tilllink are replaced by fixed
 * answers, so the results do not depend on the machine running the test. A table covers the cases
 * that yield an address, and then the interface list is taken away to show which cases depended on
 * it.
 */
#include <gtest/gtest.h>

#include "internal/pages/fleet/sync_api.h"
#include "internal/tilllink/lanip.h"

namespace cv::pages::fleet {
namespace {

// The address a pairing code carries: one the till listens on, whatever name
// the manager's browser reached it by.
TEST(AdvertisableHost, AnAddressTheTillListensOn) {
  auto saved_list = tilllink::listInterfaces;
  auto saved_dial = tilllink::dialUDP;
  tilllink::listInterfaces = [] {
    return std::optional<std::vector<tilllink::NetInterface>>(
        {{.up = true, .loopback = true, .addrs = std::vector<std::string>{"127.0.0.1/8"}},
         {.up = true, .loopback = false, .addrs = std::vector<std::string>{"192.168.1.10/24"}}});
  };
  tilllink::dialUDP = [](const std::string&) { return std::optional<std::string>(); };
  struct Case {
    std::string host, listen, local, want;
  } cases[] = {
      // Listening on every address: a loopback name becomes the LAN address.
      {"localhost:8080", ":8080", "127.0.0.1:8080", "192.168.1.10:8080"},
      {"LocalHost", "0.0.0.0:80", "", "192.168.1.10"},
      {"127.0.0.1:8080", ":8080", "127.0.0.1:8080", "192.168.1.10:8080"},
      {"[::1]:9000", "[::]:9000", "[::1]:9000", "192.168.1.10:9000"},
      {"192.168.1.20:8080", ":8080", "192.168.1.20:8080", "192.168.1.20:8080"},
      {"till.local:8080", "", "", "till.local:8080"},
      // Bound to one address: that address, as the connection reached it.
      {"127.0.0.1:19001", "127.0.0.1:19001", "127.0.0.1:19001", "127.0.0.1:19001"},
      {"localhost:19001", "127.0.0.1:19001", "127.0.0.1:19001", "127.0.0.1:19001"},
      {"localhost:19001", "127.0.0.1:19001", "", "127.0.0.1:19001"},
      {"till.local:8080", "192.168.1.20:8080", "192.168.1.20:8081", "192.168.1.20:8081"},
      {"[::1]:9000", "::1", "", "[::1]:9000"},
  };
  for (const auto& c : cases) {
    auto got = advertisableHost(c.host, c.listen, c.local);
    ASSERT_TRUE(got) << c.host << " on " << c.listen;
    EXPECT_EQ(*got, c.want) << c.host << " on " << c.listen;
  }
  // From here the interface lookup itself yields nothing, so only a host that needs replacing
  // fails.
  tilllink::listInterfaces = [] { return std::optional<std::vector<tilllink::NetInterface>>(); };
  EXPECT_FALSE(advertisableHost("localhost:8080", ":8080", "127.0.0.1:8080")) << "no LAN address: no code";
  EXPECT_TRUE(advertisableHost("192.168.1.20:8080", ":8080", "")) << "a LAN address needs none";
  EXPECT_TRUE(advertisableHost("localhost:19001", "127.0.0.1:19001", "")) << "a bound till needs none either";
  tilllink::listInterfaces = saved_list;
  tilllink::dialUDP = saved_dial;
}

}  // namespace
}  // namespace cv::pages::fleet
