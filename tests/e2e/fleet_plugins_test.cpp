// Marketplace plug-ins in the real program, their packages from a fake
// marketplace on 127.0.0.1: what the main till installs, upgrades, switches
// off and removes, an additional till follows, and it opens their secret
// settings sealed on the main till; a plug-in installed into a running till
// is woken by its schedule, never at its start.

#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "internal/base/hex.h"
#include "internal/plugins/manager/packages.h"
#include "internal/plugins/market/fake_market_test.h"
#include "internal/plugins/verify/testpkg.h"
#include "platform/wasm/wasm_testing.h"
#include "tests/e2e/support/fleet_till.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"

namespace cv::e2e {
namespace {

using namespace std::chrono_literals;

// The fake marketplace and the key its packages are signed with.
struct Marketplace {
  testsupport::TempDir& tmp;
  plugins::testpkg::Signer signer;
  plugins::testmarket::FakeMarket market;

  // The next download the marketplace hands out: the manifest signed with
  // its files (name, bytes).
  void Offer(const plugins::manifest::Manifest& manifest, const std::map<std::string, std::string>& files) {
    const std::string& id = manifest.ID;
    const std::string& version = manifest.Version;
    std::string folder = tmp / ("build/" + id + "/" + version);
    for (const auto& [name, bytes] : files) plugins::testpkg::WriteFile(folder, name, bytes);
    if (manifest.Runtime == "native") {
      std::filesystem::permissions(folder + "/" + manifest.Entrypoint, std::filesystem::perms::owner_exec,
                                   std::filesystem::perm_options::add);
    }
    auto m = plugins::testpkg::WriteSigned(signer, manifest, folder);
    auto pkg = plugins::manager::ExportPlugin(tmp / "build", id, version, tmp / (id + "-" + version + ".tar.gz"));
    ASSERT_TRUE(pkg) << pkg.error().message();
    market.SetBundle("/b/" + version + ".tar.gz", testsupport::ReadFile(pkg->Path));
    market.SetToken({200, nlohmann::json{{"data",
                                          {{"token", "tk"}, {"bundle_url", "/api/b/" + version + ".tar.gz"},
                                           {"version", version}, {"checksum_sha256", pkg->SHA256},
                                           {"signature", m.Signature}}}}
                              .dump()});
  }
  void Serve(Till& t, const std::string& device) {
    t.Env = {{"CV_MARKETPLACE_ENDPOINT_URL", market.Base()}, {"CV_MARKETPLACE_PUBLIC_KEY", signer.PublicKeyHex()},
             {"CV_MARKETPLACE_CLIENT_ID", "client-1"}, {"CV_MARKETPLACE_STORE_ID", "store-1"},
             {"CV_MARKETPLACE_MERCHANT_TOKEN", "merchant"}, {"CV_MARKETPLACE_DEVICE_ID", device}};
  }
};

TEST(FleetPlugins, AnAdditionalTillFollowsTheMainTillsPlugIns) {
  testsupport::TempDir tmp("cv-e2e-plugins");
  Marketplace store{tmp};
  auto offer = [&](const std::string& version) {
    store.Offer(plugins::testpkg::MinimalManifest("com.example.widget", version), {{"plugin.wasm", std::string("\0asm\x01\0\0\0", 8)}});
  };
  Till main(tmp.path() + "/main"), bar(tmp.path() + "/bar");
  store.Serve(main, "till-main");
  store.Serve(bar, "till-bar");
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

// A secret setting of a plug-in both tills run, saved on the main till, is
// sealed under the main till's key. The additional till fetched that key once
// and keeps it: it opens the same sealed text, also after a restart while the
// main till is gone.
TEST(FleetPlugins, SealedSettingsOpenOnBothTills) {
  testsupport::TempDir tmp("cv-e2e-plugins");
  Marketplace store{tmp};
  auto manifest = plugins::testpkg::MinimalManifest("com.example.widget", "1.0.0");
  manifest.Settings = {{.Key = "api_token", .Scope = "global", .Type = "secret", .Label = "Token"}};
  store.Offer(manifest, {{"plugin.wasm", std::string("\0asm\x01\0\0\0", 8)}});
  Till main(tmp.path() + "/main"), bar(tmp.path() + "/bar");
  store.Serve(main, "till-main");
  store.Serve(bar, "till-bar");
  main.Start();
  main.SetUp("Corner Shop", "Front counter", "2468");
  joinByCode(main, bar, "Bar");
  Reply installed = main.Do("POST", "/api/plugins/install-from-marketplace",
                            R"({"listing_id":"acme/widget","accept_terms":true})");
  ASSERT_EQ(installed.status, 200) << installed.body << main.Output();
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return bar.Value("SELECT version FROM plugins WHERE id = 'com.example.widget' AND is_active = 1") == "1.0.0"; },
      180s))
      << bar.Output();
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

TEST(FleetPlugins, AnInstalledPlugInIsWokenByItsScheduleNeverAtItsStart) {
  std::string err;
  const std::string module = wasm::testing::WasiC(
      "#include <stdio.h>\n"
      "int main(int argc, char** argv) { fprintf(stderr, \"woken by %s\\n\", argc > 1 ? argv[1] : \"?\"); return 0; }\n",
      &err);
  ASSERT_EQ(err, "");
  testsupport::TempDir tmp("cv-e2e-schedule");
  Marketplace store{tmp};
  auto m = plugins::testpkg::MinimalManifest("com.example.clock", "1.0.0");
  m.Permissions = {"schedule"};
  m.Schedules = {{.Event = "com.example.clock.tick", .EveryS = 30}};
  store.Offer(m, {{"plugin.wasm", module}});
  Till till(tmp.path() + "/till");
  store.Serve(till, "till-1");
  till.Start();
  till.SetUp("Corner Shop", "Front counter", "2468");

  const auto installing = std::chrono::steady_clock::now();
  // The manager was shown the schedule it asks for and allowed it.
  Reply installed = till.Do("POST", "/api/plugins/install-from-marketplace",
                            R"({"listing_id":"acme/clock","accept_terms":true,"confirm_permissions":["schedule"]})");
  ASSERT_EQ(installed.status, 200) << installed.body << till.Output();
  const std::string woken = "[wasm:com.example.clock] woken by com.example.clock.tick";
  ASSERT_TRUE(testsupport::Eventually([&] { return till.Output().find(woken) != std::string::npos; }, 300s))
      << till.Output();
  EXPECT_GE(std::chrono::steady_clock::now() - installing, 30s) << "the first tick waits a whole period";
  EXPECT_EQ(till.Output().find("[wasm:com.example.clock]"), till.Output().find(woken)) << "nothing called it before";
}

// A native plug-in's process runs the program installed and ends when the
// plug-in goes.
TEST(FleetPlugins, ANativePlugInRunsItsInstalledProgramUntilItIsRemoved) {
  testsupport::TempDir tmp("cv-e2e-native");
  Marketplace store{tmp};
  auto m = plugins::testpkg::MinimalManifest("com.example.daemon", "1.0.0");
  m.Runtime = "native";
  m.Entrypoint = "run.sh";
  const std::string program = "#!/bin/sh\necho $$ > pid.tmp && mv pid.tmp pid\nexec sleep 600\n";
  store.Offer(m, {{"run.sh", program}});
  Till till(tmp.path() + "/till");
  store.Serve(till, "till-1");
  till.Start();
  till.SetUp("Corner Shop", "Front counter", "2468");
  Reply installed = till.Do("POST", "/api/plugins/install-from-marketplace",
                            R"({"listing_id":"acme/daemon","accept_terms":true})");
  ASSERT_EQ(installed.status, 200) << installed.body << till.Output();
  EXPECT_EQ(till.Value("SELECT installed_sha256 FROM plugins WHERE id = 'com.example.daemon'"),
            SHA256Hex(program));
  ASSERT_EQ(till.Do("POST", "/api/plugins/trust", "plugin_id=com.example.daemon&trust_level=trusted").status, 200);
  till.Stop();
  till.Start();
  const std::string pid_file = till.Dir() + "/plugins/com.example.daemon/1.0.0/pid";
  ASSERT_TRUE(testsupport::Eventually([&] { return std::filesystem::exists(pid_file); })) << till.Output();
  const int pid = std::stoi(testsupport::ReadFile(pid_file));
  EXPECT_EQ(::kill(pid, 0), 0) << "running";

  ASSERT_EQ(till.Do("POST", "/api/plugins/com.example.daemon/uninstall").status, 200);
  EXPECT_TRUE(testsupport::Eventually([&] { return ::kill(pid, 0) != 0; })) << till.Output();
  // The line is logged once the till has reaped the process, which may be
  // after the process is gone.
  EXPECT_TRUE(testsupport::Eventually([&] {
    return till.Output().find("plugin com.example.daemon: process stopped: uninstalled") != std::string::npos;
  })) << till.Output();
}

}  // namespace
}  // namespace cv::e2e
