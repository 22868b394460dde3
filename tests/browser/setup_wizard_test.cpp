// The first-run wizard in a real browser against the real program on a
// fresh data folder.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal/plugins/manager/packages.h"
#include "internal/plugins/market/fake_market_test.h"
#include "internal/plugins/verify/testpkg.h"
#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace setup_wizard_flow {

TEST(Browser, SetupWizard) {
  testsupport::TempDir tmp("browser-setup");
  browsertest::RunScriptOnProgram(tmp.path(), "setup_wizard.js");
}

// The wizard's and the settings page's offers from a marketplace that lists
// a language pack and a tax plug-in but hands out no download; then the
// pack's download, and the settings page switches to it.
TEST(Browser, SetupLanguagePacks) {
  testsupport::TempDir tmp("browser-language-packs");
  plugins::testpkg::Signer signer;
  std::string release = tmp / "build/com.example.lang-nl/1.0.0";
  plugins::testpkg::WriteFile(release, "plugin.wasm", std::string("\0asm\x01\0\0\0", 8));
  plugins::testpkg::WriteFile(release, "locales/nl-NL.json",
                              R"({"settings.save":"Opslaan","settings.language.title":"Winkeltaal"})");
  auto m = plugins::testpkg::MinimalManifest("com.example.lang-nl", "1.0.0");
  m.Name = "Nederlands";
  m.CanonicalType = "language";
  m = plugins::testpkg::WriteSigned(signer, m, release);
  auto pkg = plugins::manager::ExportPlugin(tmp / "build", "com.example.lang-nl", "1.0.0", tmp / "nl.tar.gz");
  ASSERT_TRUE(pkg) << pkg.error().message();

  plugins::testmarket::FakeMarket market;
  nlohmann::json pack = {{"listing_id", "packs/nl"}, {"id", "com.example.lang-nl"}, {"name", "Nederlands"},
                         {"version", "1.0.0"}, {"canonical_type", "language"}, {"capabilities", {"language"}},
                         {"available_locales", {"nl-NL", "nl-BE"}}};
  nlohmann::json tax = {{"listing_id", "fiscal/fr"}, {"name", "TVA France"}, {"version", "2.0.0"},
                        {"canonical_type", "tax"}, {"trust_tier", "verified"}, {"capabilities", {"tax"}},
                        {"markets", {"FR"}}};
  market.SetPage("", {200, nlohmann::json{{"plugins", {pack, tax}}}.dump()});
  browsertest::RunScriptOnProgram(
      tmp.path(), "language_packs.js",
      [&] {
        // The pack can be downloaded now; the tax plug-in is gone from the catalogue.
        market.SetPage("", {200, nlohmann::json{{"plugins", {pack}}}.dump()});
        market.SetToken({200, nlohmann::json{{"data",
                                              {{"token", "tk"}, {"bundle_url", "/api/b/nl.tar.gz"}, {"version", "1.0.0"},
                                               {"checksum_sha256", pkg->SHA256}, {"signature", m.Signature}}}}
                                  .dump()});
        market.SetBundle("/b/nl.tar.gz", testsupport::ReadFile(pkg->Path));
      },
      {},
      {{"CV_MARKETPLACE_ENDPOINT_URL", market.Base()},
       {"CV_MARKETPLACE_DEVICE_ID", "till-1"},
       {"CV_MARKETPLACE_CLIENT_ID", "merchant-1"},
       {"CV_MARKETPLACE_PUBLIC_KEY", signer.PublicKeyHex()}});
  EXPECT_TRUE(std::filesystem::exists(tmp.path() + "/data/plugins/com.example.lang-nl/1.0.0/locales/nl-NL.json"));
}

}  // namespace setup_wizard_flow
}  // namespace cv
