/*
 * Checks the address choice against made-up interface lists and routes instead of the machine's
 * own. Each case installs a FakeNet, calls IPv4s and compares the dotted result; the last part
 * checks the error IPv4 gives when nothing is found. The hooks are process-wide, so FakeNet must
 * be destroyed before the next test relies on them.
 */
#include "internal/tilllink/lanip.h"

#include <gtest/gtest.h>

namespace cv::tilllink {
namespace {

// Replaces the system with a fixed interface list and route for one test.
struct FakeNet {
  // The initialisers save the current hooks before the body overwrites them. The dialUDP lambda
  // holds this, so the object must stay in place while installed.
  FakeNet(std::optional<std::vector<NetInterface>> list, std::map<std::string, std::string> routes)
      : saved_list(listInterfaces), saved_dial(dialUDP) {
    listInterfaces = [list] { return list; };
    dialUDP = [routes, this](const std::string& target) -> std::optional<std::string> {
      tried.push_back(target);
      auto it = routes.find(target);
      if (it == routes.end()) return std::nullopt;
      return it->second;
    };
  }
  ~FakeNet() {
    listInterfaces = saved_list;
    dialUDP = saved_dial;
  }
  decltype(listInterfaces) saved_list;
  decltype(dialUDP) saved_dial;
  // Targets in the order dialled, including those without a route.
  std::vector<std::string> tried;
};

// Joins addresses with single spaces; an empty list gives "", which the no-route case expects.
std::string Dotted(const std::vector<IPv4Addr>& all) {
  std::string out;
  for (const auto& a : all) out += fmt::format("{}{}.{}.{}.{}", out.empty() ? "" : " ", a[0], a[1], a[2], a[3]);
  return out;
}

TEST(LANAddress, OnlyAddressesTheShopNetworkCanReach) {
  using Addrs = std::vector<std::string>;
  struct Case {
    std::string name;
    std::optional<std::vector<NetInterface>> list;
    std::map<std::string, std::string> routes;
    std::string want;
  } cases[] = {
      {"two usable addresses in the system's order",
       std::vector<NetInterface>{{true, false, Addrs{"10.0.0.7/24", "fe80::1"}}, {true, false, Addrs{"192.168.1.5"}}},
       {}, "10.0.0.7 192.168.1.5"},
      {"an interface that is down gives nothing",
       std::vector<NetInterface>{{false, false, Addrs{"10.0.0.7"}}, {true, false, Addrs{"10.0.0.8"}}}, {}, "10.0.0.8"},
      {"IPv4-mapped becomes its 4-byte form, global IPv6 never counts",
       std::vector<NetInterface>{{true, false, Addrs{"2001:db8::5", "::ffff:10.1.2.3"}}}, {}, "10.1.2.3"},
      {"loopback and link-local only: the route towards the mDNS group decides",
       std::vector<NetInterface>{{true, true, Addrs{"127.0.0.1"}}, {true, false, Addrs{"169.254.3.4", "0.0.0.0"}}},
       {{"224.0.0.251:5353", "192.168.0.9"}, {"192.0.2.1:80", "10.9.9.9"}}, "192.168.0.9"},
      {"no list and no route", std::nullopt, {}, ""},
      {"unreadable addresses are skipped", std::vector<NetInterface>{{true, false, std::nullopt}},
       {{"192.0.2.1:80", "10.2.2.2"}}, "10.2.2.2"},
  };
  for (const auto& c : cases) {
    FakeNet net(c.list, c.routes);
    // In the unreadable-address case the first target has no route, so the second supplies
    // 10.2.2.2.
    EXPECT_EQ(Dotted(IPv4s()), c.want) << c.name;
    // Selected by the case name, so renaming that case would silently skip this check. Both
    // targets have routes there, and the usable first answer must stop the probing.
    if (c.name.starts_with("loopback")) {
      EXPECT_EQ(net.tried, std::vector<std::string>{"224.0.0.251:5353"}) << c.name;
    }
  }
  // The loop's fakes are already gone, so this one saves and later restores the system functions.
  FakeNet none(std::nullopt, {});
  auto ip = IPv4();
  ASSERT_FALSE(ip);
  EXPECT_EQ(ip.error().message(),
            "this till has no network address other than loopback \u2014 connect it to the shop network before "
            "pairing another till");
}

}  // namespace
}  // namespace cv::tilllink
