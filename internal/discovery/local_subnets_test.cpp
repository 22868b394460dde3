/*
 * Checks which addresses the sweep would visit. All but the last test replace the interfaces hook
 * with made-up interfaces, so the results do not depend on the machine; the last one reads the
 * real interfaces.
 */
#include "internal/discovery/local_subnets.h"

#include <gtest/gtest.h>

namespace cv::discovery {
namespace {

NetInterface Up(std::vector<IfAddr> addrs) { return {.name = "eth0", .up = true, .loopback = false, .addrs = addrs}; }

TEST(LocalSubnets, HostsOfTheTillsOwnNetworks) {
  struct Case {
    std::string what;
    std::vector<NetInterface> nics;
    std::vector<std::string> want;
  };
  // The order of the wanted hosts is part of the check. In the last case a mask ending in .248
  // spans eight addresses, hosts .1 to .6: the first interface gives all but its own .5, and the
  // second, which leaves out only its own .6, then adds .5 at the end. In the IPv4-mapped case the
  // /30 holds .9 and .10, and .9 is the till itself.
  const std::vector<Case> cases = {
      {"a /30: its two hosts, less the till's own", {Up({{"10.0.0.1", "255.255.255.252"}})}, {"10.0.0.2"}},
      {"networks wider than /24, /31 and /32 are not swept",
       {Up({{"10.1.0.5", "255.255.254.0"},
            {"172.16.0.5", "255.255.0.0"},
            {"10.2.0.0", "255.255.255.254"},
            {"10.3.0.1", "255.255.255.255"}})},
       {}},
      {"a mask that is not a plain prefix", {Up({{"10.0.0.1", "255.255.0.255"}})}, {}},
      {"loopback and interfaces that are down",
       {{.name = "lo", .up = true, .loopback = true, .addrs = {{"127.0.0.1", "255.255.255.252"}}},
        {.name = "eth1", .up = false, .addrs = {{"10.0.0.1", "255.255.255.252"}}}},
       {}},
      {"IPv6 networks are skipped, an IPv4-mapped address is IPv4",
       {Up({{"fd00::5", "ffff:ffff:ffff:ffff::"}, {"::ffff:192.168.5.9", "255.255.255.252"}})},
       {"192.168.5.10"}},
      {"two interfaces on one network: each host once, in the order met",
       {Up({{"192.168.1.5", "255.255.255.248"}}),
        {.name = "wlan0", .up = true, .addrs = {{"192.168.1.6", "255.255.255.248"}}}},
       {"192.168.1.1", "192.168.1.2", "192.168.1.3", "192.168.1.4", "192.168.1.6", "192.168.1.5"}},
  };
  for (const auto& c : cases) {
    Hooks hooks;
    hooks.interfaces = [&] { return Result<std::vector<NetInterface>>(c.nics); };
    auto got = realLocalSubnetHosts(hooks);
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(*got, c.want) << c.what;
  }
}

TEST(LocalSubnets, ASlash24IsSweptFromOneTo254WithoutTheTill) {
  Hooks hooks;
  hooks.interfaces = [] { return Result<std::vector<NetInterface>>({Up({{"192.168.1.77", "255.255.255.0"}})}); };
  auto got = realLocalSubnetHosts(hooks);
  ASSERT_TRUE(got);
  // The 254 hosts less the till. Index 75 is .76 and index 76 is .78, so the gap falls exactly at
  // .77.
  ASSERT_EQ(got->size(), 253u);
  EXPECT_EQ(got->front(), "192.168.1.1");
  EXPECT_EQ((*got)[75], "192.168.1.76");
  EXPECT_EQ((*got)[76], "192.168.1.78");
  EXPECT_EQ(got->back(), "192.168.1.254");
}

TEST(LocalSubnets, TheSystemsInterfacesAreRead) {
  auto nics = systemInterfaces();
  ASSERT_TRUE(nics) << nics.error().message();
  // Every Linux machine has its loopback interface.
  bool loopback = false;
  for (const auto& n : *nics) {
    for (const auto& a : n.addrs) loopback |= n.loopback && a.ip == "127.0.0.1" && a.mask == "255.0.0.0";
  }
  EXPECT_TRUE(loopback);
}

}  // namespace
}  // namespace cv::discovery
