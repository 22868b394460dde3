// The plug-in store on the real program in a real browser, over a fake
// marketplace on 127.0.0.1: a manager browses the grid, opens an unverified
// listing, accepts the merchant terms, confirms the publisher with every
// permission listed, downloads it, sees what it asks before installing and
// allows it but for what the listing never mentioned (the network
// permission held back), grants that one on the
// plug-in's settings page from its card, and finds the catalogue's newer
// version offered as an update that first shows what its downloaded
// package newly asks (one the listing never mentions marked, and left out)
// beside what stays as decided, then installs that package.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal/db/db.h"
#include "internal/plugins/manager/packages.h"
#include "internal/plugins/market/fake_market_test.h"
#include "internal/plugins/verify/testpkg.h"
#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace plugin_store_flow {

TEST(Browser, PluginStore) {
  testsupport::TempDir tmp("browser-plugin-store");
  plugins::testpkg::Signer signer;
  std::string release = tmp / "build/com.example.tips/0.3.0";
  plugins::testpkg::WriteFile(release, "plugin.wasm", std::string("\0asm\x01\0\0\0", 8));
  auto m = plugins::testpkg::MinimalManifest("com.example.tips", "0.3.0");
  m.Name = "Tip Jar";
  // The package asks one thing its listing does not mention.
  m.Permissions = {"storage", "devices:printer", "view:sales_by_day", "net:api.tips.example", "view:users"};
  m = plugins::testpkg::WriteSigned(signer, m, release);
  auto pkg = plugins::manager::ExportPlugin(tmp / "build", "com.example.tips", "0.3.0", tmp / "tips.tar.gz");
  ASSERT_TRUE(pkg) << pkg.error().message();
  // The newer version asks what its listing says, and one thing more.
  std::string next_release = tmp / "build/com.example.tips/0.4.0";
  plugins::testpkg::WriteFile(next_release, "plugin.wasm", std::string("\0asm\x01\0\0\0", 8));
  auto next = plugins::testpkg::MinimalManifest("com.example.tips", "0.4.0");
  next.Name = "Tip Jar";
  next.Permissions = m.Permissions;
  next.Permissions.push_back("customers:read");
  next.Permissions.push_back("ui:page");
  next = plugins::testpkg::WriteSigned(signer, next, next_release);
  auto next_pkg = plugins::manager::ExportPlugin(tmp / "build", "com.example.tips", "0.4.0", tmp / "tips-0.4.0.tar.gz");
  ASSERT_TRUE(next_pkg) << next_pkg.error().message();

  plugins::testmarket::FakeMarket market;
  nlohmann::json list = nlohmann::json::array({
      {{"listing_id", "indie/tips"}, {"id", "com.example.tips"}, {"name", "Tip Jar"}, {"version", "0.4.0"},
       {"vendor", "Indie Works"}, {"canonical_type", "payment"}, {"icon_url", "/icons/missing.png"},
       {"description", "Ask for a tip on the customer display after each sale."},
       {"permissions", {"storage", "devices:printer", "view:sales_by_day", "net:api.tips.example", "customers:read"}}},
      {{"listing_id", "acme/labels"}, {"id", "com.acme.labels"}, {"name", "Shelf Labels"}, {"version", "2.1.0"},
       {"vendor", "Acme"}, {"trust_tier", "verified"}, {"canonical_type", "integration"},
       {"description", "Print shelf labels with prices and barcodes."}},
      {{"id", "com.corvane.layout-salon"}, {"name", "Salon layout"}, {"version", "0.4.1"}, {"canonical_type", "layout"},
       {"description", "Buttons for a hair salon."}},
  });
  market.SetPage("", {200, nlohmann::json{{"plugins", list}}.dump()});
  // The store's download is of 0.3.0; the update's, later, of 0.4.0.
  market.QueueToken({200, nlohmann::json{{"data",
                                          {{"token", "tk"}, {"bundle_url", "/api/b/tips.tar.gz"}, {"version", "0.3.0"},
                                           {"checksum_sha256", pkg->SHA256}, {"signature", m.Signature}}}}
                              .dump()});
  market.SetToken({200, nlohmann::json{{"data",
                                        {{"token", "tk2"}, {"bundle_url", "/api/b/tips-0.4.0.tar.gz"}, {"version", "0.4.0"},
                                         {"checksum_sha256", next_pkg->SHA256}, {"signature", next.Signature}}}}
                            .dump()});
  market.SetBundle("/b/tips.tar.gz", testsupport::ReadFile(pkg->Path));
  market.SetBundle("/b/tips-0.4.0.tar.gz", testsupport::ReadFile(next_pkg->Path));

  e2e::Process till(e2e::PosBinary(), {.env = {{"CV_DATA_DIR", tmp.path() + "/data"},
                                               {"CV_LISTEN_ADDR", "127.0.0.1:0"},
                                               {"CV_OPEN_BROWSER", "0"},
                                               {"CV_LAN_DISCOVERY", "false"},
                                               {"CV_MARKETPLACE_ENDPOINT_URL", market.Base()},
                                               {"CV_MARKETPLACE_DEVICE_ID", "till-1"},
                                               {"CV_MARKETPLACE_PUBLIC_KEY", signer.PublicKeyHex()}},
                                       .cwd = tmp.path()});
  std::string url = browsertest::ListeningURL(till);
  ASSERT_FALSE(url.empty()) << till.Output();
  auto [status, output] = browsertest::RunScriptAt(url, "plugin_store.js", {});
  EXPECT_EQ(status, 0) << output << till.Output();
  till.Signal(SIGTERM);
  EXPECT_EQ(till.Wait(testsupport::kHangLimit), 0) << till.Output();
  EXPECT_TRUE(std::filesystem::exists(tmp.path() + "/data/plugins/com.example.tips/0.4.0/manifest.json"));
  int bundles = 0, next_bundles = 0;
  for (const auto& s : market.Requests()) {
    bundles += s.path == "/api/b/tips.tar.gz";
    next_bundles += s.path == "/api/b/tips-0.4.0.tar.gz";
  }
  EXPECT_EQ(bundles, 1) << "one download, installed from the store's copy";
  EXPECT_EQ(next_bundles, 1) << "the update's package, downloaded once, looked at twice and installed";
  // Who allowed what: the three the person allowed at the install (the one
  // the listing never mentioned left out), the network one granted
  // afterwards on the settings page, and of the update's two new ones the
  // one its listing names, each by the person.
  auto database = db::Open(tmp.path() + "/data/corvane-pos.db");
  ASSERT_TRUE(database) << database.error().message();
  Context ctx;
  auto rows = (*database)->Query(ctx,
                                 "SELECT json_extract(data_json, '$.permission'), coalesce(actor_id, '') FROM audit_log "
                                 "WHERE action = 'permission_granted' AND entity_id = 'com.example.tips' ORDER BY rowid");
  ASSERT_TRUE(rows) << rows.error().message();
  std::vector<std::string> granted;
  while (rows->Next()) {
    std::string perm, actor;
    ASSERT_TRUE(rows->Scan(perm, actor));
    EXPECT_FALSE(actor.empty()) << perm << " granted by nobody";
    granted.push_back(perm);
  }
  EXPECT_EQ(granted, (std::vector<std::string>{"storage", "devices:printer", "view:sales_by_day", "net:api.tips.example",
                                               "customers:read"}));
}

// A download whose package does not match its checksum: the listing says so
// in the operator's language (plugin_store_damaged.js), and nothing is kept.
TEST(Browser, PluginStoreDamagedDownload) {
  testsupport::TempDir tmp("browser-plugin-store-damaged");
  plugins::testmarket::FakeMarket market;
  nlohmann::json list = nlohmann::json::array({
      {{"listing_id", "acme/labels"}, {"id", "com.acme.labels"}, {"name", "Shelf Labels"}, {"version", "2.1.0"},
       {"vendor", "Acme"}, {"trust_tier", "verified"}, {"canonical_type", "integration"},
       {"description", "Print shelf labels with prices and barcodes."}},
  });
  market.SetPage("", {200, nlohmann::json{{"plugins", list}}.dump()});
  market.SetToken({200, nlohmann::json{{"data",
                                        {{"token", "tk"}, {"bundle_url", "/api/b/labels.tar.gz"}, {"version", "2.1.0"},
                                         {"checksum_sha256", std::string(64, 'a')}, {"signature", "00"}}}}
                            .dump()});
  market.SetBundle("/b/labels.tar.gz", "not the package it names");

  e2e::Process till(e2e::PosBinary(), {.env = {{"CV_DATA_DIR", tmp.path() + "/data"},
                                               {"CV_LISTEN_ADDR", "127.0.0.1:0"},
                                               {"CV_OPEN_BROWSER", "0"},
                                               {"CV_LAN_DISCOVERY", "false"},
                                               {"CV_MARKETPLACE_ENDPOINT_URL", market.Base()},
                                               {"CV_MARKETPLACE_DEVICE_ID", "till-1"}},
                                       .cwd = tmp.path()});
  std::string url = browsertest::ListeningURL(till);
  ASSERT_FALSE(url.empty()) << till.Output();
  auto [status, output] = browsertest::RunScriptAt(url, "plugin_store_damaged.js", {});
  EXPECT_EQ(status, 0) << output << till.Output();
  till.Signal(SIGTERM);
  EXPECT_EQ(till.Wait(testsupport::kHangLimit), 0) << till.Output();
  EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/data/plugins/downloads/acme-labels.tar.gz"))
      << "a damaged package is not kept";
}

}  // namespace plugin_store_flow
}  // namespace cv
