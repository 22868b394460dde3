// An additional till runs the main till's marketplace plug-ins: both real
// programs get their packages from a fake marketplace on 127.0.0.1, and what
// the main till installs, upgrades, switches off and removes, the additional
// till follows, and it opens their secret settings sealed on the main till.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/plugins/manager/packages.h"
#include "internal/plugins/market/fake_market.h"
#include "internal/plugins/verify/testpkg.h"
#include "tests/e2e/support/fleet_till.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"

namespace cv::e2e {
namespace {

using namespace std::chrono_literals;

// A main till and an additional till joined to it by code, both served by
// one fake marketplace that hands out the widget plug-in.
class FleetPlugins : public ::testing::Test {
 protected:
  void SetUp() override {
    for (Till* t : {&main, &bar}) {
      t->Env = {{"CV_MARKETPLACE_ENDPOINT_URL", market.Base()}, {"CV_MARKETPLACE_PUBLIC_KEY", signer.PublicKeyHex()},
                {"CV_MARKETPLACE_CLIENT_ID", "client-1"}, {"CV_MARKETPLACE_STORE_ID", "store-1"},
                {"CV_MARKETPLACE_MERCHANT_TOKEN", "merchant"}};
    }
    main.Env["CV_MARKETPLACE_DEVICE_ID"] = "till-main";
    bar.Env["CV_MARKETPLACE_DEVICE_ID"] = "till-bar";
    main.Start();
    main.SetUp("Corner Shop", "Front counter", "2468");
    joinByCode(main, bar, "Bar");
  }
  // The next download the marketplace hands out, to either till.
  void Offer(const std::string& version, std::vector<plugins::manifest::ManifestSetting> settings = {}) {
    std::string folder = tmp / ("build/com.example.widget/" + version);
    plugins::testpkg::WriteFile(folder, "plugin.wasm", std::string("\0asm\x01\0\0\0", 8));
    auto manifest = plugins::testpkg::MinimalManifest("com.example.widget", version);
    manifest.Settings = std::move(settings);
    auto m = plugins::testpkg::WriteSigned(signer, std::move(manifest), folder);
    auto pkg = plugins::manager::ExportPlugin(tmp / "build", "com.example.widget", version, tmp / (version + ".tar.gz"));
    ASSERT_TRUE(pkg) << pkg.error().message();
    market.SetBundle("/b/" + version + ".tar.gz", testsupport::ReadFile(pkg->Path));
    market.SetToken({200, nlohmann::json{{"data",
                                          {{"token", "tk"}, {"bundle_url", "/api/b/" + version + ".tar.gz"},
                                           {"version", version}, {"checksum_sha256", pkg->SHA256},
                                           {"signature", m.Signature}}}}
                              .dump()});
  }
  void Install() {
    Reply installed = main.Do("POST", "/api/plugins/install-from-marketplace",
                              R"({"listing_id":"acme/widget","accept_terms":true})");
    ASSERT_EQ(installed.status, 200) << installed.body << main.Output();
  }
  static std::string Widget(Till& t) {
    return t.Value("SELECT version || ' ' || CASE is_active WHEN 1 THEN 'on' ELSE 'off' END FROM plugins WHERE id = "
                   "'com.example.widget'");
  }
  bool Follows(const std::string& want) {
    return testsupport::Eventually([&] { return Widget(bar) == want; }, 180s);
  }

  testsupport::TempDir tmp{"cv-e2e-plugins"};
  plugins::testpkg::Signer signer;
  plugins::testmarket::FakeMarket market;
  Till main{tmp.path() + "/main"}, bar{tmp.path() + "/bar"};
};

TEST_F(FleetPlugins, AnAdditionalTillFollowsTheMainTillsPlugIns) {
  Offer("1.0.0");
  Install();
  EXPECT_TRUE(Follows("1.0.0 on")) << bar.Output();

  Offer("1.1.0");
  Reply updated = main.Do("POST", "/api/plugins/com.example.widget/update");
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_TRUE(Follows("1.1.0 on")) << bar.Output();

  ASSERT_EQ(main.Do("POST", "/api/plugins/com.example.widget/disable").status, 200);
  EXPECT_TRUE(Follows("1.1.0 off")) << bar.Output();

  ASSERT_EQ(main.Do("POST", "/api/plugins/com.example.widget/uninstall").status, 200);
  EXPECT_TRUE(Follows("(no row)")) << bar.Output();
  EXPECT_TRUE(testsupport::Eventually([&] { return !std::filesystem::exists(bar.Dir() + "/plugins/com.example.widget"); }))
      << "the folder goes after the registry row";
}

// A secret setting of a plug-in both tills run, saved on the main till, is
// sealed under the main till's key. The additional till fetched that key once
// and keeps it: it opens the same sealed text, also after a restart while the
// main till is gone.
TEST_F(FleetPlugins, SealedSettingsOpenOnBothTills) {
  Offer("1.0.0", {{.Key = "api_token", .Scope = "global", .Type = "secret", .Label = "Token"}});
  Install();
  ASSERT_TRUE(Follows("1.0.0 on")) << bar.Output();
  ASSERT_EQ(bar.Do("POST", "/api/auth/login", Encode({{"pin", "2468"}})).status, 303);
  Reply saved = main.Do("POST", "/api/plugins/com.example.widget/settings", Encode({{"setting_api_token", "tok-3141"}}),
                        {"HX-Request: true"});
  ASSERT_EQ(saved.status, 200) << saved.body;
  const std::string sql =
      "SELECT value_json FROM plugin_settings WHERE plugin_id = 'com.example.widget' AND key = 'api_token'";
  const std::string sealed = main.Value(sql);
  ASSERT_NE(sealed.find("sealed:v1:"), std::string::npos) << sealed;
  EXPECT_EQ(sealed.find("tok-3141"), std::string::npos);
  // Pulled at the main till's nudge of the change.
  ASSERT_TRUE(testsupport::Eventually([&] { return bar.Value(sql) == sealed; }, 180s)) << bar.Output();

  // Opened, the page says the token is saved; a value it could not open
  // would ask for it again.
  auto opens = [](Till& t) {
    Reply page = t.Do("GET", "/plugins/com.example.widget/settings");
    EXPECT_EQ(page.status, 200) << page.body;
    return page.body.find("ps-saved") != std::string::npos &&
           page.body.find("can't be read on this till") == std::string::npos;
  };
  EXPECT_TRUE(opens(main));
  EXPECT_TRUE(opens(bar)) << bar.Output();
  const std::string key_file = "/secrets/plugin_settings_key.bin";
  ASSERT_TRUE(std::filesystem::exists(bar.Dir() + key_file));
  EXPECT_EQ(testsupport::ReadFile(bar.Dir() + key_file), testsupport::ReadFile(main.Dir() + key_file));

  main.Stop();
  bar.Stop();
  bar.Start();
  ASSERT_EQ(bar.Do("POST", "/api/auth/login", Encode({{"pin", "2468"}})).status, 303);
  EXPECT_TRUE(opens(bar)) << bar.Output();
}

}  // namespace
}  // namespace cv::e2e
