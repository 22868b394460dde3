// The settings page and its save on the real server: who may see and save,
// what is drawn from the stored rows, refused saves and what a save writes.
#include "internal/pages/pluginsettings/settings_page.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "internal/catalog/catalog_repo.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/paths/paths.h"
#include "internal/pluginreg/plugin_repo.h"
#include "internal/plugins/manager/persist.h"
#include "internal/secrets/keystore.h"
#include "tests/support/files.h"

namespace cv::pages::pluginsettings {
namespace {

using testing::Fields;

// Each declaration serves a case below. The "conn" tab shows only while enabled is "true", so
// switching it off hides endpoint and api_key together. sandbox_note depends on mode, price
// defaults to 1250 minor units, my_printer belongs to a person, and terminal asks for its options
// again when mode changes. Changing a key, default or label here breaks the exact markup and
// stored values that the tests compare.
constexpr const char* kManifest = R"({"id":"acme.pay","name":"Acme Pay","version":"1.0.0","runtime":"none",
  "permissions":["net:@setting:endpoint","storage"],
  "settings_tabs":[{"id":"conn","label":"Connection","show_when":{"key":"enabled","in":["true"]}}],
  "settings":[
    {"key":"enabled","type":"bool","label":"Enabled","default_value":true},
    {"key":"endpoint","type":"endpoint","tab":"conn","required":true,"label":"Address"},
    {"key":"api_key","type":"secret","tab":"conn","label":"Key"},
    {"key":"mode","type":"choice","options":[{"value":"live","label":"Live"},{"value":"test","label":"Test"}],"default_value":"live"},
    {"key":"sandbox_note","type":"text","show_when":{"key":"mode","in":["test"]}},
    {"key":"price","type":"money","default_value":1250},
    {"key":"stores","type":"list","title_field":"n","max_items":3,"fields":[{"key":"n"}],"label":"Stores"},
    {"key":"my_printer","scope":"user","label":"My printer"},
    {"key":"terminal","type":"choice","options_ask":true,"depends_on":["mode"],"options":[{"value":"t1","label":"Desk"}]},
    {"key":"takeaway_rate_overrides","type":"map","map_over":"tax_codes","value":{"type":"percent","min":1,"max":10000}}]})";

// Installs one plug-in both as database rows and as a manifest file in a temporary data directory,
// then serves the real routes. Tests change the rows or the file, send a request through Get or
// Save, and read the result back with Stored, Text or AuditRows.
class SettingsPage : public testing::PagesTest {
 protected:
  // The order matters. The data directory and key store are process-wide, so they are set before
  // anything is stored. PersistManifest creates the setting rows, including price with its default
  // 1250, and Put then fills endpoint and api_key. The manifest is also written to disk because
  // the page takes its declarations from there. Routes are registered before Serve starts
  // answering.
  void SetUp() override {
    PagesTest::SetUp();
    paths::SetDataDir(data_.path());
    secrets::SetDefault(std::make_shared<secrets::KeyStore>(data_.path() + "/secrets/key.bin", nullptr));
    auto m = plugins::manifest::ParseManifestText(kManifest);
    ASSERT_TRUE(m) << m.error().message();
    auto st = plugins::manager::PersistManifest(ctx_, fx_->db(), *m, {.Trust = "trusted"});
    ASSERT_TRUE(st) << st.error().message();
    std::filesystem::create_directories(paths::Plugins({"acme.pay", "1.0.0"}));
    std::ofstream(paths::Plugins({"acme.pay", "1.0.0", "manifest.json"})) << kManifest;
    Put("endpoint", R"("https://pay.example")");
    Put("api_key", R"("sk-live-123")");
    registerPluginSettings(router_, deps_);
    Serve();
  }
  // The key store and data directory are globals, so they are put back once the base fixture is
  // down. Otherwise the next test in this process would still point at this test's temporary
  // directory.
  void TearDown() override {
    PagesTest::TearDown();
    secrets::SetDefault(nullptr);
    paths::SetDataDir("./data");
  }
  // The value is JSON text, so a string needs its own quotes, as in "\"live\"". A failed ASSERT
  // here ends only this helper, not the test that called it.
  void Put(const char* key, const char* value) {
    ASSERT_TRUE(pluginreg::PluginSettingsRepo().UpsertPluginSettingScoped(
        ctx_, fx_->db(), "acme.pay", {.Key = key, .Scope = "global", .ValueJSON = value}));
  }
  std::string Text(const std::string& sql) {
    std::string out;
    EXPECT_TRUE(fx_->db().QueryRow(ctx_, sql).Scan(out)) << sql;
    return out;
  }
  // Gives "-" when there is no row, which keeps that apart from a row whose value is empty. The
  // takeaway test relies on this when it expects "".
  std::string Stored(const char* key) {
    auto v = pluginreg::PluginSettingsRepo().GetPluginSetting(ctx_, fx_->db(), "acme.pay", key, {});
    EXPECT_TRUE(v);
    return v && v->found ? v->value : "-";
  }
  // The unchanged form as the page posts it, with some fields replaced.
  Fields Form(std::map<std::string, std::string> change = {}) {
    // The present_ field tells the save that the switch was on the form. A browser leaves out an
    // unticked box, so dropping setting_enabled while keeping present_setting_enabled posts "off".
    // The value "<drop>" removes a field altogether, while an empty string posts it blank, and the
    // save treats the two differently.
    std::map<std::string, std::string> f = {{"present_setting_enabled", "1"}, {"setting_enabled", "1"},
                                            {"setting_endpoint", "https://pay.example"}, {"setting_api_key", ""},
                                            {"setting_mode", "live"}, {"setting_price", "12.50"},
                                            {"setting_stores", ""}, {"setting_sandbox_note", ""}};
    for (auto& [k, v] : change) f[k] = v;
    Fields out;
    for (auto& [k, v] : f) {
      if (v != "<drop>") out.emplace_back(k, v);
    }
    return out;
  }
  // Headers passed in replace the default ones, so a test that adds HX-Request must also repeat
  // Origin.
  http::testing::CurlResult Save(const Fields& form, std::vector<std::string> headers = {}) {
    if (headers.empty()) headers.push_back("Origin: " + Origin());
    return PostForm("/api/plugins/acme.pay/settings", manager_token_, form, headers);
  }

  // A member, so the directory outlasts TearDown and is still there while the server and key store
  // are being taken down.
  testsupport::TempDir data_{"pluginsettings"};
};

// Reads the page from the fixture's rows without saving first, so each check ties one stored or
// default value to its markup.
TEST_F(SettingsPage, DrawsStoredValuesByTypeAndNeverASecret) {
  auto page = Get("/plugins/acme.pay/settings", manager_token_);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.body.find("sk-live-123"), std::string::npos) << "a secret never reaches the page";
  EXPECT_NE(page.body.find(R"(data-testid="ps-tab-conn")"), std::string::npos);
  // With two decimals, the stored 1250 is drawn as 12.50.
  EXPECT_NE(page.body.find(R"(value="12.50")"), std::string::npos) << "money as major units";
  // mode is "live" by default and sandbox_note is shown only for "test", so the field is in the
  // page but hidden. The data attributes carry the condition along with it.
  EXPECT_NE(page.body.find(R"(data-show-key="mode" data-show-in="test" hidden)"), std::string::npos)
      << "a field shown only for another choice is hidden";
  EXPECT_NE(page.body.find("https://pay.example"), std::string::npos);
  EXPECT_NE(page.body.find(R"(data-testid="ps-perm-target">pay.example<)"), std::string::npos)
      << "the setting-bound permission shows where it reaches now";
  EXPECT_NE(page.body.find(R"(data-testid="ps-perm-desc">Keep small settings and notes of its own on this till.)"), std::string::npos)
      << "other permissions are described";
  // Without the permission, or for a plug-in that is not installed: back to the list.
  EXPECT_EQ(Get("/plugins/acme.pay/settings", cashier_token_).status, 303);
  EXPECT_EQ(Get("/plugins/acme.none/settings", manager_token_).status, 303);
}

// Every case runs against the same rows, so a write that slipped through in one would also show up
// in the cases after it.
TEST_F(SettingsPage, RefusedSavesWriteNothing) {
  // Two cases pair a bad field with a valid price of 3. Since price must still be 1250 afterwards,
  // they prove that one refused field holds back the good ones as well.
  const struct {
    const char* name;
    Fields form;
    std::vector<std::string> headers;
    int status;
    const char* marker;
  } cases[] = {
      {"cross-site", Form({{"setting_endpoint", "https://evil.example"}}),
       {"Origin: https://evil.example", "Sec-Fetch-Site: cross-site"}, 403, ""},
      {"endpoint with user info", Form({{"setting_endpoint", "https://u:p@evil.example"}}), {}, 422, "ps-err-endpoint"},
      {"blank required endpoint", Form({{"setting_endpoint", ""}, {"setting_price", "3"}}), {}, 422, "ps-err-endpoint"},
      {"malformed list", Form({{"setting_stores", "[{"}, {"setting_price", "3"}}), {}, 422, "ps-err-stores"},
      {"money with a letter", Form({{"setting_price", "1x"}}), {}, 422, "ps-err-price"},
  };
  for (const auto& c : cases) {
    auto res = Save(c.form, c.headers);
    EXPECT_EQ(res.status, c.status) << c.name << "\n" << res.body;
    // The cross-site case has an empty marker: it is refused with 403, and only its status and the
    // stored rows are checked.
    if (*c.marker) {
      EXPECT_NE(res.body.find(c.marker), std::string::npos) << c.name;
      EXPECT_NE(res.body.find("Nothing was saved"), std::string::npos) << c.name;
    }
    EXPECT_EQ(Stored("endpoint"), R"("https://pay.example")") << c.name;
    EXPECT_EQ(Stored("price"), "1250") << c.name;
  }
  // Checked once after the loop, so it covers all five refusals: a refused save leaves no audit
  // row.
  EXPECT_TRUE(AuditRows("plugin_settings_saved").empty());
}

// One form carries four kinds of change: a switch turned off, a blank required field on a tab
// which that switch hides, an amount with a decimal comma, and a list.
TEST_F(SettingsPage, ASaveWritesTheChangesAndAuditsThem) {
  // Hiding the connection tab leaves its required endpoint unchecked.
  auto res = Save(Form({{"setting_enabled", "<drop>"}, {"setting_endpoint", ""}, {"setting_price", "9,5"},
                        {"setting_stores", R"([{"n":"East"}])"}}));
  ASSERT_EQ(res.status, 303) << res.body;
  // The switch was dropped but its present_ field was still posted, so the save reads it as off.
  EXPECT_EQ(Stored("enabled"), "false");
  // "9,5" is read with a decimal comma and padded to two decimals: 9.50, stored as 950.
  EXPECT_EQ(Stored("price"), "950");
  // The posted blank is neither refused nor written. Visibility follows the posted enabled value,
  // so the tab already counts as hidden in this same save.
  EXPECT_EQ(Stored("endpoint"), R"("https://pay.example")");
  EXPECT_EQ(Stored("api_key"), R"("sk-live-123")") << "a blank secret keeps its value";
  // A list is stored as a JSON string that holds the list's JSON text, hence the escaped inner
  // quotes.
  EXPECT_EQ(Stored("stores"), R"("[{\"n\":\"East\"}]")");
  auto rows = AuditRows("plugin_settings_saved");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].EntityID, "acme.pay");
  EXPECT_EQ(rows[0].ActorID, manager_);
  auto data = nlohmann::json::parse(rows[0].DataJSON);
  // Only real differences count: mode was posted as the same "live", api_key was blank and
  // endpoint was hidden, which leaves three keys.
  EXPECT_EQ(data["changed"], 3);
  EXPECT_EQ(data["keys"], nlohmann::json::array({"enabled", "price", "stores"}));

  // A fragment save answers the form; an unchanged one changes nothing and is still audited.
  auto again = Save(Form({{"setting_enabled", "<drop>"}, {"setting_price", "9.50"}, {"setting_stores", R"([{"n":"East"}])"}}),
                    {"Origin: " + Origin(), "HX-Request: true"});
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_NE(again.body.find(R"(id="ps-form")"), std::string::npos);
  // The number of changed settings. "9.50" parses to the stored 950 and the list text is
  // identical, so nothing differs and the count is zero.
  EXPECT_NE(again.body.find("(0)"), std::string::npos);
  rows = AuditRows("plugin_settings_saved");
  ASSERT_EQ(rows.size(), 2u);
}

// Switched off, a plug-in keeps its settings and the declarations that go
// with them: its page is drawn by its name and labels, as while it is on,
// says that it is off, and saves.
TEST_F(SettingsPage, ASwitchedOffPlugInsSettingsAreLabelledAndSaved) {
  ASSERT_TRUE(pluginreg::PluginRepo().SetPluginActive(ctx_, fx_->db(), "acme.pay", false));
  auto page = Get("/plugins/acme.pay/settings", manager_token_);
  ASSERT_EQ(page.status, 200) << page.body;
  // The note is compared with the text a reader sees, so markup within the sentence does not
  // matter. The other checks look at the raw markup on purpose.
  const std::string shown = testing::ShownText(page.body);
  EXPECT_NE(page.body.find(R"(data-testid="ps-plugin-name"><bdi>Acme Pay</bdi><)"), std::string::npos) << "by its name";
  EXPECT_NE(shown.find("This plugin is switched off. Its settings are kept and apply once it is switched on again "
                       "on the Plugins page."),
            std::string::npos);
  EXPECT_NE(page.body.find(R"(<label for="ps-endpoint">Address</label>)"), std::string::npos) << "by its labels";
  EXPECT_NE(page.body.find(R"(data-testid="ps-tab-conn")"), std::string::npos) << "in its tabs";
  EXPECT_NE(page.body.find(R"(value="12.50")"), std::string::npos) << "its values as it declares them";
  EXPECT_EQ(page.body.find("sk-live-123"), std::string::npos) << "and never a secret";

  auto saved = Save(Form({{"setting_price", "9.50"}}));
  EXPECT_EQ(saved.status, 303) << saved.body;
  EXPECT_EQ(Stored("price"), "950");
  EXPECT_EQ(Stored("api_key"), R"("sk-live-123")") << "a blank secret keeps its value";
  EXPECT_EQ(AuditRows("plugin_settings_saved").size(), 1u);
  // Saving settings must not switch the plug-in on as a side effect.
  EXPECT_FALSE(pluginreg::PluginRepo().PluginActive(ctx_, fx_->db(), "acme.pay").value()) << "and stays off";
  // Switched on, it goes by the same page, without the note.
  ASSERT_TRUE(pluginreg::PluginRepo().SetPluginActive(ctx_, fx_->db(), "acme.pay", true));
  EXPECT_EQ(Get("/plugins/acme.pay/settings", manager_token_).body.find("ps-switched-off"), std::string::npos);
}

// Without declarations to read (the version's manifest is gone) nothing
// stored is drawn in clear, and a save is refused with why.
TEST_F(SettingsPage, WithoutDeclarationsEverySettingIsTreatedAsSecret) {
  // mode is not a secret by name or type, so its value would normally be drawn. Seeing it withheld
  // shows that missing declarations are what hides it.
  Put("mode", R"("test-mode-value")");
  std::filesystem::remove(paths::Plugins({"acme.pay", "1.0.0", "manifest.json"}));
  auto page = Get("/plugins/acme.pay/settings", manager_token_);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.body.find("test-mode-value"), std::string::npos);
  EXPECT_EQ(page.body.find("https://pay.example"), std::string::npos);
  // The fields come from the stored rows, so they can still be listed without a manifest.
  EXPECT_NE(page.body.find(R"(data-testid="ps-input-mode")"), std::string::npos) << "each setting is still listed";
  auto refused = Save(Form());
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body,
            "The till could not read which settings this plugin has, so nothing was saved. Install the plugin again, "
            "then save again.\n");
  // The refused form carried mode "live", so the old value proves that nothing was written.
  EXPECT_EQ(Stored("mode"), R"("test-mode-value")");
}

// Uninstalled while its page is open: the save names the plug-in as staff
// knew it and says where it comes back, and writes nothing.
TEST_F(SettingsPage, ASaveAfterAnUninstallNamesThePlugInAndTheStore) {
  // Deleting the plug-in takes its own name away, so the refusal finds the name in the catalogue
  // row set here. In the expected text, U+2068 and U+2069 isolate the name, so that a
  // right-to-left name cannot reorder the sentence around it.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "UPDATE plugin_catalog SET name = 'Acme Pay' WHERE id = 'acme.pay'"));
  ASSERT_TRUE(pluginreg::PluginRepo().DeletePlugin(ctx_, fx_->db(), "acme.pay"));
  auto refused = Save(Form({{"setting_price", "9.50"}}), {"Origin: " + Origin(), "HX-Request: true"});
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.body,
            "\u2068Acme Pay\u2069 is no longer installed, so these settings were not saved. To change them, install "
            "it again from the Plugin Store.\n");
  EXPECT_TRUE(AuditRows("plugin_settings_saved").empty());
}

// A setting of scope "user" is listed and saved for the person signed in.
TEST_F(SettingsPage, UserSettingsAreEachPersonsOwn) {
  ASSERT_NE(Get("/plugins/acme.pay/settings", manager_token_).body.find(R"(name="setting_my_printer")"), std::string::npos);
  ASSERT_EQ(Save(Form({{"setting_my_printer", "Back office"}})).status, 303);
  // The row is looked up by the manager's own id, so a value saved under another person or as the
  // general default would not match.
  EXPECT_EQ(Text("SELECT value_json FROM plugin_settings WHERE key = 'my_printer' AND scope = 'user' AND scope_id = '" +
                 manager_ + "'"),
            R"("Back office")");
  // The row without an owner holds the default. It must stay empty, or everyone without a value of
  // their own would get "Back office".
  EXPECT_EQ(Text("SELECT coalesce(value_json, '-') FROM plugin_settings WHERE key = 'my_printer' AND scope_id IS NULL"), "")
      << "the default stays as it was";
  auto admin = Get("/plugins/acme.pay/settings", admin_token_);
  EXPECT_EQ(admin.body.find("Back office"), std::string::npos) << "another person sees their own value";
}

// The whole form is posted with the question, because the options may depend on values not saved
// yet; terminal depends on mode.
TEST_F(SettingsPage, AskedChoicesAnswerTheirFragment) {
  auto ask = [&](const std::string& key, std::vector<std::string> headers) {
    return PostForm("/api/plugins/acme.pay/settings/" + key + "/options", manager_token_, Form(), headers);
  };
  const std::string origin = "Origin: " + Origin();
  // A plug-in that answers nothing leaves the declared options.
  auto res = ask("terminal", {origin});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_NE(res.body.find(R"(<option value="t1")"), std::string::npos) << res.body;
  EXPECT_NE(res.body.find(R"(id="ps-opts-msg-terminal")"), std::string::npos);
  // mode is a choice with declared options but without options_ask, so it has no such route to
  // answer, just like the unknown key in the next check.
  EXPECT_EQ(ask("mode", {origin}).status, 404) << "a choice that asks nothing";
  EXPECT_EQ(ask("nothing", {origin}).status, 404);
  EXPECT_EQ(ask("terminal", {"Origin: https://evil.example", "Sec-Fetch-Site: cross-site"}).status, 403);
  // The page draws the asked choice inside its asking wrapper.
  auto page = Get("/plugins/acme.pay/settings", manager_token_);
  EXPECT_NE(page.body.find(R"(data-ask-url="/api/plugins/acme.pay/settings/terminal/options" data-ask-on="mode")"),
            std::string::npos);
}

// The table has one row for each tax code in the shop, so a code must exist before the page is
// fetched. Rates are in hundredths of a percent: 1900 is 19%.
TEST_F(SettingsPage, TakeawayRatesAreATableOfTheShopsTaxCodes) {
  auto std_id = catalog::CatalogRepo().CreateTaxCode(ctx_, fx_->db(), "Standard", 1900, std::nullopt);
  ASSERT_TRUE(std_id);
  auto page = Get("/plugins/acme.pay/settings", manager_token_);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find("name=\"takeaway_pct_" + *std_id + "\""), std::string::npos);
  // This hidden field tells the save that the rates come from the table and not from JSON text
  // typed into one field.
  EXPECT_NE(page.body.find(R"(name="setting_takeaway_typed" value="1")"), std::string::npos);

  Fields form = Form();
  form.emplace_back("setting_takeaway_typed", "1");
  form.emplace_back("takeaway_pct_" + *std_id, "0");
  auto refused = Save(form);
  EXPECT_EQ(refused.status, 422);
  EXPECT_NE(refused.body.find("Invalid takeaway rate"), std::string::npos);
  EXPECT_NE(refused.body.find(R"(value="0")"), std::string::npos) << "the typed text stays";
  // The row exists but is empty; a missing row would read as "-".
  EXPECT_EQ(Stored("takeaway_rate_overrides"), "");

  // The rate was added last, so back() is that field. "7,5" becomes 750, within the declared 1 to
  // 10000, while the "0" before it fell below the minimum.
  form.back().second = "7,5";
  ASSERT_EQ(Save(form).status, 303);
  // The map goes from tax code id to rate and, like the list, is stored as a JSON string holding
  // JSON text.
  EXPECT_EQ(Stored("takeaway_rate_overrides"), R"("{\")" + *std_id + R"(\":750}")");
  EXPECT_NE(Get("/plugins/acme.pay/settings", manager_token_).body.find(R"(value="7.5")"), std::string::npos);
}

}  // namespace
}  // namespace cv::pages::pluginsettings
