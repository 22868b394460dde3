/*
 * Checks what grants reach by storing permission and setting rows and asking the matchers about
 * one target at a time. Install puts a plug-in's rows in place, and the two table tests give each
 * case a fresh plug-in id, so that one case's grants cannot answer for another in the shared
 * database. The last two tests pass a mixed set and a fully probeable set of grants through
 * PluginNetworkNeeds.
 */
#include "internal/plugins/manifest/grants.h"

#include <gtest/gtest.h>

#include "internal/pluginreg/permissions_repo.h"
#include "internal/pluginreg/registry_fixture_test.h"
#include "internal/pluginreg/settings_repo.h"

namespace cv::plugins::manifest {
namespace {

class Grants : public pluginreg::RegistryTest {
 protected:
  // Installs plug-in id holding the grants (each granted unless it starts
  // with "-") and the stored settings.
  void Install(const std::vector<std::string>& grants, const std::vector<std::pair<std::string, std::string>>& settings,
               const std::string& id = "p") {
    Plugin({.id = id});
    std::vector<std::string> names;
    // Names marked "-" are stored too, without the mark, so the tests meet permissions that exist
    // but are not granted.
    for (const auto& g : grants) names.push_back(g.starts_with("-") ? g.substr(1) : g);
    ASSERT_TRUE(perms_.InsertPluginPermissions(ctx_, DB(), id, names));
    // Inserting a permission does not grant it; each unmarked name is switched on separately.
    for (const auto& g : grants) {
      if (!g.starts_with("-")) {
        ASSERT_TRUE(perms_.SetPermission(ctx_, DB(), id, g, true));
      }
    }
    // The values are raw JSON, so strings bring their own quotes while a port may be a bare
    // number.
    for (const auto& [key, value] : settings) {
      ASSERT_TRUE(settings_.UpsertPluginSettingScoped(ctx_, DB(), id, {.Key = key, .Scope = "global", .ValueJSON = value}));
    }
  }
  pluginreg::PluginPermissionsRepo perms_;
  pluginreg::PluginSettingsRepo settings_;
};

// Shared by the net and tcp tables; target is a host in the first and host:port in the second.
struct MatchCase {
  const char* name;
  std::vector<std::string> grants;
  std::vector<std::pair<std::string, std::string>> settings;
  std::string target;
  bool matched, wildcard;
};

// Each accepted pair is spelled differently on its two sides, so a plain string comparison would
// fail: "2001:DB8:0::1" and "2001:db8::1" are one address, and "Bücher.example" is the readable
// form of the "xn--" name. The stored URL's port 8443 plays no part.
TEST_F(Grants, NetGrantsMatchNormalisedHosts) {
  const std::vector<MatchCase> cases = {
      {"exact host, any case and trailing dot", {"net:api.example.com"}, {}, "API.Example.COM.", true, false},
      {"bracketed IPv6 grant", {"net:[2001:db8::1]"}, {}, "2001:DB8:0::1", true, false},
      {"internationalised name", {"net:xn--bcher-kva.example"}, {}, "Bücher.example", true, false},
      {"a grant not granted reaches nothing", {"-net:api.example.com"}, {}, "api.example.com", false, false},
      {"wildcard seen, no exact grant", {"net:*", "net:other.example"}, {}, "api.example.com", false, true},
      {"setting-bound follows the stored URL", {"net:@setting:url"}, {{"url", R"("https://Pay.Example:8443/v1")"}},
       "pay.example", true, false},
      {"setting-bound without a stored URL", {"net:@setting:url"}, {}, "pay.example", false, false},
      {"setting-bound with a URL lacking a scheme", {"net:@setting:url"}, {{"url", R"("pay.example")"}}, "pay.example",
       false, false},
      {"validation grants are not plain grants", {"net:validation:tax.example"}, {}, "tax.example", false, false},
      {"broker is no host", {"net:payment_broker"}, {}, "payment_broker", false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "p" + std::to_string(n++);
    Install(c.grants, c.settings, id);
    auto got = netGrantMatch(ctx_, DB(), id, c.target);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->matched, c.matched) << c.name;
    // After a match, the flag only tells whether a wildcard happened to be listed earlier, so it
    // is compared just for the cases without one.
    if (!c.matched) {
      EXPECT_EQ(got->wildcard, c.wildcard) << c.name;
    }
  }
}

// In the out-of-range case the stored and requested ports are both 70000, so a mismatch cannot
// explain the refusal. The address without a port expects wildcard to be false although "tcp:*" is
// granted.
TEST_F(Grants, TCPGrantsMatchHostAndPort) {
  const std::vector<MatchCase> cases = {
      {"host and port", {"tcp:printer.lan:9100"}, {}, "PRINTER.lan.:9100", true, false},
      {"other port", {"tcp:printer.lan:9100"}, {}, "printer.lan:9101", false, false},
      {"IPv6 with brackets", {"tcp:[::1]:9100"}, {}, "[0:0::1]:9100", true, false},
      {"wildcard", {"tcp:*"}, {}, "10.0.0.9:23", false, true},
      {"setting-bound pair", {"tcp:@setting:host:port"}, {{"host", R"("10.0.0.5")"}, {"port", R"("9100")"}},
       "10.0.0.5:9100", true, false},
      {"setting-bound port out of range", {"tcp:@setting:host:port"}, {{"host", R"("10.0.0.5")"}, {"port", "70000"}},
       "10.0.0.5:70000", false, false},
      {"address without a port", {"tcp:*"}, {}, "printer.lan", false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "p" + std::to_string(n++);
    Install(c.grants, c.settings, id);
    auto got = tcpGrantMatch(ctx_, DB(), id, c.target);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->matched, c.matched) << c.name;
    if (!c.matched) {
      EXPECT_EQ(got->wildcard, c.wildcard) << c.name;
    }
  }
}

TEST_F(Grants, ValidationTargetsAndNetworkNeeds) {
  Install({"net:validation:Tax.Example.", "tcp:@setting:host:port", "net:api.example.com", "net:API.example.com",
           "net:printer.lan", "net:payment_broker", "storage", "-net:ignored.example"},
          {{"host", R"("fe80::1")"}, {"port", "9100"}});
  EXPECT_TRUE(validationGrantMatch(ctx_, DB(), "p", "tax.example").value());
  // An empty host must match nothing, even while a validation grant is held.
  EXPECT_FALSE(validationGrantMatch(ctx_, DB(), "p", "").value());
  EXPECT_EQ(SettingBoundTarget(ctx_, DB(), "p", "tcp:@setting:host:port"), "[fe80::1]:9100");
  // A plain grant names its host itself and is not setting-bound, so there is no target to
  // resolve.
  EXPECT_EQ(SettingBoundTarget(ctx_, DB(), "p", "net:api.example.com"), std::nullopt);
  auto needs = PluginNetworkNeeds(ctx_, DB(), "p");
  ASSERT_TRUE(needs);
  EXPECT_TRUE(needs->needsNetwork);
  EXPECT_TRUE(needs->unprobeable);
  EXPECT_EQ(needs->probeableHosts, std::vector<std::string>{"api.example.com"});
}

// The broker and "storage" must leave both flags alone; if either counted as a target that cannot
// be probed, unprobeable would be true here.
TEST_F(Grants, OnlyProbeableHostsLeaveNothingUnprobeable) {
  Install({"net:payment_broker", "net:shop.example.com", "storage"}, {});
  auto needs = PluginNetworkNeeds(ctx_, DB(), "p").value();
  EXPECT_TRUE(needs.needsNetwork);
  EXPECT_FALSE(needs.unprobeable);
  EXPECT_EQ(needs.probeableHosts, std::vector<std::string>{"shop.example.com"});
}

}  // namespace
}  // namespace cv::plugins::manifest
