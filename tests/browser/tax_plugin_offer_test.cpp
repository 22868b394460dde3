// The operator's own install of the country's tax plug-in on the real
// program in a real browser, over a fake marketplace on 127.0.0.1 that lists
// two tax plug-ins for the Netherlands from a verified publisher (so neither
// installs on its own): the settings page offers the newer, shows it with every permission before
// anything is fetched, and installs the signed package once confirmed, its
// module run once by the real WebAssembly runtime on the way.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal/plugins/manager/packages.h"
#include "internal/plugins/market/fake_market.h"
#include "internal/plugins/verify/testpkg.h"
#include "platform/wasm/wasm_testing.h"
#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace tax_plugin_offer_flow {

TEST(Browser, TaxPluginOffer) {
  testsupport::TempDir tmp("browser-tax-offer");
  plugins::testpkg::Signer signer;
  std::string err;
  std::string module = wasm::testing::WasiC(
      "#include <stdio.h>\nint main(void){fputs(\"{\\\"rate_bp\\\":900}\", stdout);return 0;}", &err);
  ASSERT_EQ(err, "");
  std::string release = tmp / "build/com.example.tax-nl/1.1.0";
  plugins::testpkg::WriteFile(release, "plugin.wasm", module);
  auto m = plugins::testpkg::MinimalManifest("com.example.tax-nl", "1.1.0");
  m.Name = "BTW Nederland";
  m.Runtime = "wasm";
  m.CanonicalType = "tax";
  m.Markets = {"NL"};
  m.Permissions = {"sales:read", "storage"};
  m = plugins::testpkg::WriteSigned(signer, m, release);
  auto pkg = plugins::manager::ExportPlugin(tmp / "build", "com.example.tax-nl", "1.1.0", tmp / "tax.tar.gz");
  ASSERT_TRUE(pkg) << pkg.error().message();

  plugins::testmarket::FakeMarket market;
  auto listing = [](const char* id, const char* name, const char* version) {
    return nlohmann::json{{"listing_id", id},     {"id", id},
                          {"name", name},         {"version", version},
                          {"vendor", "Corvane"},  {"trust_tier", "verified"},
                          {"canonical_type", "tax"}, {"markets", {"NL"}},
                          {"permissions", {"sales:read", "storage"}}};
  };
  market.SetPage("", {200, nlohmann::json{{"plugins", {listing("com.example.tax-nl-lite", "BTW Lite", "1.0.0"),
                                                      listing("com.example.tax-nl", "BTW Nederland", "1.1.0")}}}
                               .dump()});
  market.SetToken({200, nlohmann::json{{"data",
                                        {{"token", "tk"}, {"bundle_url", "/api/b/tax.tar.gz"}, {"version", "1.1.0"},
                                         {"checksum_sha256", pkg->SHA256}, {"signature", m.Signature}}}}
                            .dump()});
  market.SetBundle("/b/tax.tar.gz", testsupport::ReadFile(pkg->Path));

  browsertest::RunScriptOnProgram(tmp.path(), "tax_plugin_offer.js", nullptr, {},
                                  {{"CV_MARKETPLACE_ENDPOINT_URL", market.Base()},
                                   {"CV_MARKETPLACE_CLIENT_ID", "merchant-1"},
                                   {"CV_MARKETPLACE_STORE_ID", "store-1"},
                                   {"CV_MARKETPLACE_DEVICE_ID", "till-1"},
                                   {"CV_MARKETPLACE_PUBLIC_KEY", signer.PublicKeyHex()}});
  EXPECT_TRUE(std::filesystem::exists(tmp.path() + "/data/plugins/com.example.tax-nl/1.1.0/manifest.json"));
  int tokens = 0;
  for (const auto& s : market.Requests()) tokens += s.method == "POST" && s.path.find("token") != std::string::npos;
  EXPECT_EQ(tokens, 1) << "one install, after the confirmation only";
}

}  // namespace tax_plugin_offer_flow
}  // namespace cv
