// An additional till runs the main till's marketplace plug-ins: both real
// programs get their packages from a fake marketplace on 127.0.0.1, and what
// the main till installs, upgrades, switches off and removes, the additional
// till follows.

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

TEST(FleetPlugins, AnAdditionalTillFollowsTheMainTillsPlugIns) {
  testsupport::TempDir tmp("cv-e2e-plugins");
  plugins::testpkg::Signer signer;
  plugins::testmarket::FakeMarket market;
  // The next download the marketplace hands out, to either till.
  auto offer = [&](const std::string& version) {
    std::string folder = tmp / ("build/com.example.widget/" + version);
    plugins::testpkg::WriteFile(folder, "plugin.wasm", std::string("\0asm\x01\0\0\0", 8));
    auto m = plugins::testpkg::WriteSigned(signer, plugins::testpkg::MinimalManifest("com.example.widget", version),
                                           folder);
    auto pkg = plugins::manager::ExportPlugin(tmp / "build", "com.example.widget", version, tmp / (version + ".tar.gz"));
    ASSERT_TRUE(pkg) << pkg.error().message();
    market.SetBundle("/b/" + version + ".tar.gz", testsupport::ReadFile(pkg->Path));
    market.SetToken({200, nlohmann::json{{"data",
                                          {{"token", "tk"}, {"bundle_url", "/api/b/" + version + ".tar.gz"},
                                           {"version", version}, {"checksum_sha256", pkg->SHA256},
                                           {"signature", m.Signature}}}}
                              .dump()});
  };
  Till main(tmp.path() + "/main"), bar(tmp.path() + "/bar");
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
  auto widget = [](Till& t) {
    return t.Value("SELECT version || ' ' || CASE is_active WHEN 1 THEN 'on' ELSE 'off' END FROM plugins WHERE id = "
                   "'com.example.widget'");
  };
  auto follows = [&](const std::string& want) {
    return testsupport::Eventually([&] { return widget(bar) == want; }, 180s);
  };

  offer("1.0.0");
  Reply installed = main.Do("POST", "/api/plugins/install-from-marketplace",
                            R"({"listing_id":"acme/widget","accept_terms":true})");
  ASSERT_EQ(installed.status, 200) << installed.body << main.Output();
  EXPECT_TRUE(follows("1.0.0 on")) << bar.Output();

  offer("1.1.0");
  Reply updated = main.Do("POST", "/api/plugins/com.example.widget/update");
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_TRUE(follows("1.1.0 on")) << bar.Output();

  ASSERT_EQ(main.Do("POST", "/api/plugins/com.example.widget/disable").status, 200);
  EXPECT_TRUE(follows("1.1.0 off")) << bar.Output();

  ASSERT_EQ(main.Do("POST", "/api/plugins/com.example.widget/uninstall").status, 200);
  EXPECT_TRUE(follows("(no row)")) << bar.Output();
  EXPECT_TRUE(testsupport::Eventually([&] { return !std::filesystem::exists(bar.Dir() + "/plugins/com.example.widget"); }))
      << "the folder goes after the registry row";
}

}  // namespace
}  // namespace cv::e2e
