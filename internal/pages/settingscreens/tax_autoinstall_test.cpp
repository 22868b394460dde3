// The tax plug-in's install chip on its own route and on the settings page's
// queued plug-ins, and what declining the plug-in leaves behind.
#include "internal/pages/settingscreens/tax_autoinstall.h"

#include "internal/pages/settings_fixture_test.h"
#include "internal/pages/settingscreens/settings_page.h"
#include "internal/pages/settingscreens/settings_state.h"

namespace cv::pages::settingscreens {
namespace {

// Runs the chip route, the settings page and the state routes on one served router, with the
// stored settings as the only input. Each test writes the raw setting texts, calls a route and
// checks the HTML or the settings left behind.
class TaxAutoInstallTest : public testing::SettingsTest {
 protected:
  void SetUp() override {
    // The base fixture is set up first, and Serve comes last, once all three groups of routes are
    // registered.
    SettingsTest::SetUp();
    registerTaxAutoInstallChip(router_, deps_, plugins_);
    registerSettingsPage(router_, deps_, plugins_, devices_);
    registerStateSettings(router_, deps_, devices_, sale_services_);
    Serve();
  }
  // The row of the queued plug-ins list that holds the market's hidden field.
  std::string PendingRow(const std::string& body, std::string_view type, std::string_view market) {
    // The marker spans two neighbouring hidden fields, so it matches only where canonical_type is
    // directly followed by locale. A change in the order of those fields makes every lookup come
    // back empty.
    std::string marker = fmt::format("name=\"canonical_type\" value=\"{}\"><input type=\"hidden\" name=\"locale\"", type);
    for (size_t at = body.find("data-pending-plugin>"); at != std::string::npos;
         at = body.find("data-pending-plugin>", at + 1)) {
      // A row runs from its data-pending-plugin attribute to the next closing li tag, which keeps
      // the checks on one row from seeing its neighbours' chip or confirm text.
      std::string row = body.substr(at, body.find("</li>", at) - at);
      if (row.find(marker) != std::string::npos &&
          row.find(fmt::format("name=\"market\" value=\"{}\"", market)) != std::string::npos) {
        return row;
      }
    }
    return {};
  }
};

// Each case stores a raw status text and checks the chip's state, its words and whether it goes on
// polling. Only "installed" is final: the other states that draw a chip must keep the 5 s trigger,
// or the page would never learn how the install ended.
TEST_F(TaxAutoInstallTest, TheChipSaysWhereTheInstallStands) {
  struct Case {
    std::string name, status, lang;
    std::vector<std::string> has;
    bool poll;
    std::string state;  // "" for no chip
  };
  const Case cases[] = {
      {"installing under its name", R"({"Market":"DE","State":"installing","PluginName":"Steuer DE"})", "en",
       {"Installing Steuer DE in the background…", "…</span>"}, true, "installing"},
      {"retrying while offline, without a name", R"({"Market":"DE","State":"retrying","ErrorClass":"offline"})", "en",
       {"Couldn’t install the tax plug-in for your country yet", "No internet connection.", "⚠</span>"}, true,
       "retrying"},
      {"retrying for a reason it has no words for", R"({"Market":"DE","State":"retrying","ErrorClass":"odd"})", "en",
       {"retrying automatically"}, true, "retrying"},
      {"installed", R"({"Market":"DE","State":"installed","PluginName":"Steuer DE","PluginID":"x.tax"})", "en",
       {"Steuer DE installed", "✓</span>"}, false, "installed"},
      {"a state of its own counts as still installing", R"({"Market":"DE","State":"downloading"})", "en",
       {"Installing the tax plug-in for your country"}, true, "installing"},
      {"in Arabic, the name isolated", R"({"Market":"DE","State":"installed","PluginName":"Steuer DE"})", "ar",
       {"تم تثبيت \u2068Steuer DE\u2069"}, false, "installed"},
      {"no state", R"({"Market":"DE"})", "en", {}, false, ""},
      {"not a record", "not json", "en", {}, false, ""},
      {"nothing recorded", "", "en", {}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store("setup.tax_autoinstall.status", c.status);
    auto res = Get("/ui/tax-autoinstall-chip?lang=" + c.lang, manager_token_);
    EXPECT_EQ(res.status, 200);
    // With nothing usable recorded the body must be exactly empty, since the empty answer is what
    // takes the polling element off the page.
    if (c.state.empty()) {
      EXPECT_EQ(res.body, "");
      continue;
    }
    EXPECT_NE(res.body.find(fmt::format("data-state=\"{}\"", c.state)), std::string::npos) << res.body;
    for (const auto& want : c.has) EXPECT_NE(res.body.find(want), std::string::npos) << want << "\n" << res.body;
    // Compares presence with the expected flag, so a finished chip that still polls fails just
    // like a running one that has stopped.
    EXPECT_EQ(res.body.find("hx-trigger=\"every 5s\"") != std::string::npos, c.poll);
  }
  // A record that would draw a chip is stored first, so the empty body for the cashier can only
  // come from the permission check.
  Store("setup.tax_autoinstall.status", R"({"Market":"DE","State":"installing"})");
  EXPECT_EQ(Get("/ui/tax-autoinstall-chip", cashier_token_).body, "") << "only for those who manage settings";
}

// Of the three queued entries only the automatic one, DE with prompted false, may carry the chip
// and the confirm question. FR is the same type but was asked for by the shop, and the language
// pack has no market.
TEST_F(TaxAutoInstallTest, TheQueuedTaxPlugInCarriesItsChipAndAskesBeforeItIsDropped) {
  Store("setup.pending_base_plugins", R"([
    {"canonical_type":"tax","locale":"","market":"DE","prompted":false},
    {"canonical_type":"tax","locale":"","market":"FR","prompted":true},
    {"canonical_type":"language","locale":"pl","market":"","prompted":false}])");
  // The status says "de" while the queue says "DE", so the row gets its chip only if the two are
  // matched without regard to case.
  Store("setup.tax_autoinstall.status",
        R"({"Market":"de","State":"retrying","ErrorClass":"not_listed","PluginName":"Steuer DE"})");
  std::string body = Get("/settings?lang=en", manager_token_).body;
  std::string de = PendingRow(body, "tax", "DE");
  // PendingRow gives an empty string when no row matches, so this must hold before the row is
  // searched; the later negative checks would pass on an empty row.
  ASSERT_FALSE(de.empty()) << body.substr(0, 300);
  EXPECT_NE(de.find("data-testid=\"tax-autoinstall-chip\""), std::string::npos) << de;
  EXPECT_NE(de.find("Couldn’t install Steuer DE yet"), std::string::npos);
  EXPECT_NE(de.find("Not in the plug-in catalogue yet."), std::string::npos);
  EXPECT_NE(de.find("hx-confirm=\"Don’t install Steuer DE? It won’t be installed automatically again.\""),
            std::string::npos)
      << de;
  // A tax plug-in the shop asked for itself, and a language pack, install on request only.
  for (auto [type, market] : {std::pair{"tax", "FR"}, {"language", ""}}) {
    std::string row = PendingRow(body, type, market);
    ASSERT_FALSE(row.empty()) << type;
    EXPECT_EQ(row.find("tax-autoinstall-chip"), std::string::npos) << row;
    EXPECT_EQ(row.find("hx-confirm"), std::string::npos) << row;
  }

  // The install under way is another country's: no chip, and the plug-in's name is not known.
  Store("setup.tax_autoinstall.status", R"({"Market":"AT","State":"installing","PluginName":"Steuer AT"})");
  de = PendingRow(Get("/settings?lang=en", manager_token_).body, "tax", "DE");
  // The confirm question stays although the chip is gone, because DE is still an automatic entry.
  // It uses the general wording, as the recorded name belongs to AT.
  EXPECT_EQ(de.find("tax-autoinstall-chip"), std::string::npos) << de;
  EXPECT_NE(de.find("hx-confirm=\"Don’t install the tax plug-in for your country?"), std::string::npos) << de;
}

// Dismissing the queued automatic entry must leave a declined marker and an empty status. The
// cases follow the choice of marker: a recorded plug-in id goes before the market, and with no
// status at all the market has to come from the queued entry.
TEST_F(TaxAutoInstallTest, DecliningTheTaxPlugInEndsItsInstallStatus) {
  struct Case {
    std::string name, status, marker;
  };
  const Case cases[] = {
      {"the installed plug-in is named", R"({"Market":"DE","State":"installed","PluginID":"com.x.tax-de"})",
       "com.x.tax-de"},
      {"an install still retrying names its market", R"({"Market":"DE","State":"retrying"})", "market:DE"},
      {"nothing recorded: the queued entry's market", "", "market:DE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both settings are stored again for each case, because the dismissal in the case before has
    // emptied the status and is meant to drop the queue entry.
    Store("setup.pending_base_plugins", R"([{"canonical_type":"tax","locale":"","market":"DE","prompted":false}])");
    Store("setup.tax_autoinstall.status", c.status);
    auto res = Post("/api/settings/dismiss-pending-base-plugin", manager_token_,
                    {{"canonical_type", "tax"}, {"locale", ""}, {"market", "DE"}});
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(Stored("setup.tax_autoinstall.declined"), c.marker);
    EXPECT_EQ(Stored("setup.tax_autoinstall.status"), "");
    // Asks the route as well as the setting, so a cleared status is also shown to remove the chip.
    EXPECT_EQ(Get("/ui/tax-autoinstall-chip", manager_token_).body, "");
  }
}

}  // namespace
}  // namespace cv::pages::settingscreens
