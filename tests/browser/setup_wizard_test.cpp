// The first-run wizard in a real browser against the real program on a
// fresh data folder.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/plugins/market/fake_market.h"
#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace setup_wizard_flow {

TEST(Browser, SetupWizard) {
  testsupport::TempDir tmp("browser-setup");
  browsertest::RunScriptOnProgram(tmp.path(), "setup_wizard.js");
}

// The wizard's and the settings page's offers from a marketplace that lists
// a language pack and a tax plug-in but hands out no download.
TEST(Browser, SetupLanguagePacks) {
  testsupport::TempDir tmp("browser-language-packs");
  plugins::testmarket::FakeMarket market;
  nlohmann::json list = nlohmann::json::array({
      {{"listing_id", "packs/nl"}, {"name", "Nederlands"}, {"version", "1.0.0"}, {"canonical_type", "language"},
       {"capabilities", {"language"}}, {"available_locales", {"nl-NL", "nl-BE"}}},
      {{"listing_id", "fiscal/fr"}, {"name", "TVA France"}, {"version", "2.0.0"}, {"canonical_type", "tax"},
       {"trust_tier", "verified"}, {"capabilities", {"tax"}}, {"markets", {"FR"}}},
  });
  market.SetPage("", {200, nlohmann::json{{"plugins", list}}.dump()});
  browsertest::RunScriptOnProgram(tmp.path(), "language_packs.js", nullptr, {},
                                  {{"CV_MARKETPLACE_ENDPOINT_URL", market.Base()},
                                   {"CV_MARKETPLACE_DEVICE_ID", "till-1"}});
}

}  // namespace setup_wizard_flow
}  // namespace cv
