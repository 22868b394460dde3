// The operator's own install of the country's tax plug-in on the real
// program in a real browser, over a fake marketplace on 127.0.0.1 that lists
// two tax plug-ins for the Netherlands from a verified publisher (so neither
// installs on its own): the settings page offers the newer, shows it with
// every permission before anything is fetched, asks a till not yet known to
// the cloud for the merchant terms, and installs the signed package once
// confirmed, its module run once by the real WebAssembly runtime on the way.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal/plugins/manager/packages.h"
#include "internal/plugins/market/fake_market_test.h"
#include "internal/plugins/verify/testpkg.h"
#include "platform/wasm/wasm_testing.h"
#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace tax_plugin_offer_flow {

// The signed package of the newer listing, served by the fake marketplace
// with the two listings.
struct TaxOfferMarket {
  testsupport::TempDir tmp{"browser-tax-offer"};
  plugins::testpkg::Signer signer;
  plugins::testmarket::FakeMarket market;

  TaxOfferMarket() {
    std::string err;
    std::string module = wasm::testing::WasiC(
        "#include <stdio.h>\nint main(void){fputs(\"{\\\"rate_bp\\\":900}\", stdout);return 0;}", &err);
    EXPECT_EQ(err, "");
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
    EXPECT_TRUE(pkg) << pkg.error().message();
    if (!pkg) return;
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
  }
  void Run(std::string_view script, bool enrolled) {
    std::map<std::string, std::string> env = {{"CV_MARKETPLACE_ENDPOINT_URL", market.Base()},
                                              {"CV_MARKETPLACE_PUBLIC_KEY", signer.PublicKeyHex()}};
    if (enrolled) {
      env.insert({{"CV_MARKETPLACE_CLIENT_ID", "merchant-1"},
                  {"CV_MARKETPLACE_STORE_ID", "store-1"},
                  {"CV_MARKETPLACE_DEVICE_ID", "till-1"}});
    }
    browsertest::RunScriptOnProgram(tmp.path(), script, nullptr, {}, std::move(env));
    EXPECT_TRUE(std::filesystem::exists(tmp.path() + "/data/plugins/com.example.tax-nl/1.1.0/manifest.json"));
  }
  int Requests(std::string_view path_has, std::string_view body_has = {}) {
    int n = 0;
    for (const auto& s : market.Requests()) {
      n += s.method == "POST" && s.path.find(path_has) != std::string::npos &&
           s.body.find(body_has) != std::string::npos;
    }
    return n;
  }
};

TEST(Browser, TaxPluginOffer) {
  TaxOfferMarket m;
  m.Run("tax_plugin_offer.js", true);
  EXPECT_EQ(m.Requests("token"), 1) << "one install, after the confirmation only";
}

// A till the cloud does not know yet: the cloud registers it only with the
// merchant terms, which the offer asks for before the install.
TEST(Browser, TaxPluginOfferAsksForTheMerchantTerms) {
  TaxOfferMarket m;
  m.market.SetAnswer("/v1/stores/register",
                     {400, R"({"error":{"code":"terms_required","message":"accept the merchant terms first"}})"});
  m.market.SetAnswerWhen("/v1/stores/register", R"("terms_version":"merchant-terms-v1.0")",
                         {200, R"({"data":{"store_id":"store-1","merchant_id":"merchant-1","token":"tk-1"}})"});
  m.Run("tax_plugin_terms.js", false);
  EXPECT_GE(m.Requests("/v1/stores/register", "merchant-terms-v1.0"), 1) << "the terms travel with the registration";
  EXPECT_EQ(m.Requests("token"), 1) << "nothing fetched before the terms were accepted";
}

}  // namespace tax_plugin_offer_flow
}  // namespace cv
