#include <gtest/gtest.h>

#include "internal/pages/fleet/sync_api.h"
#include "internal/tilllink/lanip.h"

namespace cv::pages::fleet {
namespace {

// The address a pairing code carries when the manager's browser reached the
// till by a name only this machine knows.
TEST(AdvertisableHost, LoopbackBecomesTheLANAddress) {
  auto saved_list = tilllink::listInterfaces;
  auto saved_dial = tilllink::dialUDP;
  tilllink::listInterfaces = [] {
    return std::optional<std::vector<tilllink::NetInterface>>(
        {{.up = true, .loopback = true, .addrs = std::vector<std::string>{"127.0.0.1/8"}},
         {.up = true, .loopback = false, .addrs = std::vector<std::string>{"192.168.1.10/24"}}});
  };
  tilllink::dialUDP = [](const std::string&) { return std::optional<std::string>(); };
  struct Case {
    std::string host, want;
  } cases[] = {
      {"localhost:8080", "192.168.1.10:8080"}, {"LocalHost", "192.168.1.10"}, {"127.0.0.1:8080", "192.168.1.10:8080"},
      {"[::1]:9000", "192.168.1.10:9000"},      {"192.168.1.20:8080", "192.168.1.20:8080"},
      {"till.local:8080", "till.local:8080"},
  };
  for (const auto& c : cases) {
    auto got = advertisableHost(c.host);
    ASSERT_TRUE(got) << c.host;
    EXPECT_EQ(*got, c.want) << c.host;
  }
  tilllink::listInterfaces = [] { return std::optional<std::vector<tilllink::NetInterface>>(); };
  EXPECT_FALSE(advertisableHost("localhost:8080")) << "no LAN address: no code";
  EXPECT_TRUE(advertisableHost("192.168.1.20:8080")) << "a LAN address needs none";
  tilllink::listInterfaces = saved_list;
  tilllink::dialUDP = saved_dial;
}

}  // namespace
}  // namespace cv::pages::fleet
