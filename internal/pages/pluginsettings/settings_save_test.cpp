/*
 * Runs the save's check over a posted form and compares the result, flattened to one line of text,
 * with what each case expects. The main test starts from stored rows and a form that matches them,
 * changes a field or two per case and reads off the errors and writes that follow. Because the
 * baseline itself gives no writes, whatever appears in a result comes from the case's own change.
 * Further tests cover the scope copied onto a write, badly stored switches, the secret test and
 * the AI notices.
 */
#include "internal/pages/pluginsettings/settings_save.h"

#include <gtest/gtest.h>

namespace cv::pages::pluginsettings {
namespace {

// The declarations every case is checked against.
const Manifest& declared() {
  // Parsed once, on the first call; later calls and every case share the same manifest.
  static const Manifest m = [] {
    auto m = plugins::manifest::ParseManifestText(R"({"id":"acme.set","name":"Acme","version":"1.0.0","runtime":"none",
      "settings":[
        {"key":"enabled","type":"bool"},
        {"key":"api_key","type":"secret","required":true},
        {"key":"pin","type":"secret"},
        {"key":"url","type":"endpoint","required":true,"show_when":{"key":"enabled","in":["true"]}},
        {"key":"price","type":"money"},
        {"key":"count","type":"number","max":10},
        {"key":"mode","type":"choice","options":[{"value":"a","label":"A"},{"value":"b","label":"B"}]},
        {"key":"terminal","type":"choice","options_ask":true},
        {"key":"name","type":"text","max_len":4},
        {"key":"stores","type":"list","title_field":"n","max_items":2,"fields":[{"key":"n"},{"key":"on","type":"bool"}]},
        {"key":"rates","type":"map","map_over":"tax_codes","value":{"type":"percent","max":10000}}]})");
    // A mistake in the manifest text shows up here with the parser's own message, rather than as
    // odd results in the cases.
    EXPECT_TRUE(m) << m.error().message();
    return *m;
  }();
  return m;
}

// Some values deliberately break their declaration: count holds "abc" although it is a number, and
// mode holds "old", which is not among its options. They show that a bad stored value does no harm
// while it is posted back unchanged. Only pin sits at register scope, which the scope test relies
// on. Price is in minor units, so 1250 is the 12.50 of the form.
const std::vector<pluginreg::PluginSettingRow>& storedRows() {
  static const std::vector<pluginreg::PluginSettingRow> rows = {
      {.Key = "api_key", .ValueJSON = R"("k1")", .Scope = "global"},
      {.Key = "count", .ValueJSON = R"("abc")", .Scope = "global"},
      {.Key = "enabled", .ValueJSON = "true", .Scope = "global"},
      {.Key = "mode", .ValueJSON = R"("old")", .Scope = "global"},
      {.Key = "name", .ValueJSON = R"("")", .Scope = "global"},
      {.Key = "pin", .ValueJSON = R"("1234")", .Scope = "register", .ScopeID = "r1"},
      {.Key = "price", .ValueJSON = "1250", .Scope = "global"},
      {.Key = "rates", .ValueJSON = R"("{}")", .Scope = "global"},
      {.Key = "stores", .ValueJSON = R"("[]")", .Scope = "global"},
      {.Key = "terminal", .ValueJSON = R"("")", .Scope = "global"},
      {.Key = "url", .ValueJSON = R"("https://pay.example")", .Scope = "global"},
  };
  return rows;
}

// The form as the page posts it unchanged.
PostedForm unchanged() {
  // A browser posts nothing for a switch that is off, so present_setting_enabled tells the check
  // that the switch was on the page; without it, off and not shown would look alike. Both secrets
  // post blank although values are stored, which stands for no change. A new declared setting
  // needs a row above and a field here, or the first case may stop giving "nothing".
  return {{"present_setting_enabled", {"1"}}, {"setting_enabled", {"1"}}, {"setting_api_key", {""}},
          {"setting_pin", {""}},   {"setting_url", {"https://pay.example"}},  {"setting_price", {"12.50"}},
          {"setting_count", {"abc"}}, {"setting_mode", {"old"}}, {"setting_terminal", {""}},
          {"setting_name", {""}},  {"setting_stores", {"[]"}},  {"setting_rates", {"{}"}}};
}

// Errors come first as key!error, then writes as key=JSON, separated by spaces; "nothing" means
// neither. The errors follow key order because they sit in a map, while the writes keep the order
// the check made them in. A refused save that still carried a write would show both parts and fail
// its case.
std::string outcome(const SettingsCheck& c) {
  std::string s;
  for (const auto& [k, e] : c.errors) s += (s.empty() ? "" : " ") + k + "!" + e.key;
  for (const auto& w : c.writes) s += (s.empty() ? "" : " ") + w.Key + "=" + w.ValueJSON;
  return s.empty() ? "nothing" : s;
}

// Worked cases: with two decimals "9,5" becomes 950 and a blank price becomes null. The name
// "çaçı" has four letters but seven bytes and passes max_len 4, so length is counted in letters;
// the fifth letter of "çaçış" is refused. In the last case the price alone would have been a valid
// write, yet the refused mode leaves the outcome with the error only.
TEST(SettingsSave, EachFieldIsCheckedByItsTypeAndOnlyChangesAreWritten) {
  const struct {
    const char* name;
    // An empty list of values takes the field out of the form, which is how a switch is turned
    // off; a list holding "" posts the field blank. The two give different results, so {} and {""}
    // are not interchangeable.
    PostedForm change;  // fields replaced in the unchanged form
    // The exact text of outcome(), so a list or map shows as a JSON string with its inner quotes
    // escaped.
    std::string want;
  } cases[] = {
      {"unchanged form", {}, "nothing"},
      {"blank secret keeps its value", {{"setting_api_key", {" "}}}, "nothing"},
      {"the same secret typed again", {{"setting_api_key", {"k1"}}}, "nothing"},
      {"a new secret", {{"setting_api_key", {" k2 "}}}, R"(api_key="k2")"},
      {"removing a required secret", {{"clear_setting_api_key", {"1"}}}, "api_key!plugins.settings.error.required"},
      {"removing an optional secret", {{"clear_setting_pin", {"1"}}}, R"(pin="")"},
      {"switch off hides the required endpoint", {{"setting_enabled", {}}, {"setting_url", {""}}}, "enabled=false"},
      {"switch on makes it required again", {{"setting_url", {""}}}, "url!plugins.settings.error.required"},
      {"endpoint with a query", {{"setting_url", {"https://pay.example/?a=1"}}}, "url!plugins.settings.error.url"},
      {"money with a decimal comma", {{"setting_price", {"9,5"}}}, "price=950"},
      {"money left blank", {{"setting_price", {""}}}, "price=null"},
      {"number above max", {{"setting_count", {"11"}}}, "count!plugins.settings.error.max"},
      {"invalid stored number corrected", {{"setting_count", {"7"}}}, "count=7"},
      {"stale choice kept", {{"setting_mode", {"old"}}}, "nothing"},
      {"declared option", {{"setting_mode", {"b"}}}, R"(mode="b")"},
      {"value outside the options", {{"setting_mode", {"c"}}}, "mode!plugins.settings.error.choice"},
      {"blank optional choice", {{"setting_mode", {""}}}, "mode!plugins.settings.error.choice"},
      {"asked choice", {{"setting_terminal", {"T-7"}}}, R"(terminal="T-7")"},
      {"asked choice with a comma", {{"setting_terminal", {"a,b"}}}, "terminal!plugins.settings.error.choice"},
      {"text of max_len letters", {{"setting_name", {"çaçı"}}}, R"(name="çaçı")"},
      {"text over max_len", {{"setting_name", {"çaçış"}}}, "name!plugins.settings.error.too_long"},
      {"a list that fits", {{"setting_stores", {R"([{"n":"East","on":true}])"}}}, R"(stores="[{\"n\":\"East\",\"on\":true}]")"},
      {"malformed list", {{"setting_stores", {"[{"}}}, "stores!plugins.settings.error.list"},
      {"list with an unknown member", {{"setting_stores", {R"([{"x":1}])"}}}, "stores!plugins.settings.error.list"},
      {"list over max_items", {{"setting_stores", {R"([{},{},{}])"}}}, "stores!plugins.settings.error.list"},
      {"map member out of range", {{"setting_rates", {R"({"std":20000})"}}}, "rates!plugins.settings.error.map"},
      {"one refusal stops every write", {{"setting_price", {"1"}}, {"setting_mode", {"c"}}},
       "mode!plugins.settings.error.choice"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so no change leaks into the next one.
    PostedForm form = unchanged();
    for (const auto& [k, v] : c.change) {
      if (v.empty()) {
        form.erase(k);
      } else {
        form[k] = v;
      }
    }
    // The 2 is the number of currency decimals, which turns 12.50 into the stored 1250. No tax
    // codes are passed, so rates is checked as an ordinary map field here.
    EXPECT_EQ(outcome(validatePluginSettings(form, storedRows(), &declared(), 2, "en")), c.want) << c.name;
  }
}

// Pin is the setting to use because its row is the one with a register scope and its declaration
// is of type secret; a write that fell back to global scope would be noticed.
TEST(SettingsSave, WritesCarryTheRowsScopeAndTheDeclaredSecretFlag) {
  PostedForm form = unchanged();
  form["setting_pin"] = {"9999"};
  auto c = validatePluginSettings(form, storedRows(), &declared(), 2, "en");
  // Fatal on purpose: the lines below index the first write, which must exist.
  ASSERT_EQ(c.writes.size(), 1u);
  EXPECT_EQ(c.writes[0].Scope, "register");
  EXPECT_EQ(c.writes[0].ScopeID, "r1");
  EXPECT_TRUE(c.writes[0].DeclaredSecret);
}

// A bool stored as "yes" stays until the switch is turned on; a key named
// like a secret counts as one whatever its type, and without declarations
// every key does.
TEST(SettingsSave, InvalidStoredSwitchesAndTheSecretTest) {
  auto m = plugins::manifest::ParseManifestText(R"({"id":"acme.set","name":"Acme","version":"1.0.0","runtime":"none",
      "settings":[{"key":"flag","type":"bool"},{"key":"use_token","type":"text"}]})");
  ASSERT_TRUE(m) << m.error().message();
  // The stored value is the string "yes", not a JSON boolean. There is no row for use_token, so
  // the form need not mention it.
  std::vector<pluginreg::PluginSettingRow> rows = {{.Key = "flag", .ValueJSON = R"("yes")", .Scope = "global"}};
  // The marker without the switch means off. The stored "yes" does not count as on, so nothing
  // changes and the bad value is left alone.
  EXPECT_EQ(outcome(validatePluginSettings({{"present_setting_flag", {"1"}}}, rows, &*m, 2, "en")), "nothing");
  EXPECT_EQ(outcome(validatePluginSettings({{"present_setting_flag", {"1"}}, {"setting_flag", {"1"}}}, rows, &*m, 2, "en")),
            "flag=true");
  // Declared as plain text, so only the word in its name makes it a secret.
  EXPECT_TRUE(settingIsSecret(&*m, "use_token"));
  EXPECT_TRUE(settingIsSecret(nullptr, "anything"));
  EXPECT_FALSE(settingIsSecret(&*m, "flag"));
}

TEST(SettingNotices, OnlyTheAIIntegrationGetsThem) {
  const struct {
    const char* plugin;
    const char* key;
    const char* value;
    const char* want;
  } cases[] = {
      {"com.corvane.integration-ai", "api_key", "", "plugins.settings.ai.hosted_provider_notice"},
      {"com.corvane.integration-ai", "image_model", "", ""},
      {"com.corvane.integration-ai", "image_model", " u2netp ", ""},
      {"com.corvane.integration-ai", "image_model", "sam", "plugins.settings.ai.image_model_unsupported"},
      {"com.corvane.integration-ai", "image_endpoint", "192.168.1.20:7000", "plugins.settings.ai.image_endpoint_invalid"},
      {"com.corvane.integration-ai", "image_endpoint", "http://192.168.1.20:7000", ""},
      {"acme.other", "api_key", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(settingNoticeKey(c.plugin, c.key, c.value), c.want) << c.key << " " << c.value;
}

}  // namespace
}  // namespace cv::pages::pluginsettings
