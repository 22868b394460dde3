/*
 * Runs the field helpers over tables of cases and over small manifests parsed from JSON text. The
 * number and stored-value tables use two decimals throughout, so money amounts are in hundredths.
 * Later tests build on one another's ground: stored rows are turned into control values, and
 * control values then decide which fields are hidden.
 */
#include "internal/pages/pluginsettings/settings_fields.h"

#include <gtest/gtest.h>

#include "internal/l10n/currency.h"

namespace cv::pages::pluginsettings {
namespace {

// The argument is spliced in as further members of the manifest object, so it starts with a quoted
// member name and has no outer braces. A manifest that fails to parse is recorded as a failure and
// replaced by an empty one, so the test goes on without touching a missing result.
Manifest parsed(std::string_view settings) {
  auto m = plugins::manifest::ParseManifestText(
      R"({"id":"acme.set","name":"Acme","version":"1.0.0","runtime":"none",)" + std::string(settings) + "}");
  EXPECT_TRUE(m) << m.error().message();
  return m ? *m : Manifest{};
}

// Comma and point both serve as decimal mark, while grouping, a third decimal and exponents are
// refused. The last cases sit on the 2^53 border: the limit itself passes and one more does not.
TEST(SettingNumbers, TypedTextIsReadByItsType) {
  const struct {
    const char* type;
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"money", "12,5", 1250},   {"money", "12.50", 1250},       {"money", "12.505", std::nullopt},
      {"money", "1 000", std::nullopt}, {"money", "-5", std::nullopt}, {"money", "5a", std::nullopt},
      {"percent", "7,25", 725},  {"number", "+12", 12},          {"number", "-12", -12},
      {"number", "-+12", std::nullopt}, {"number", "1e3", std::nullopt}, {"number", "", std::nullopt},
      {"number", "9007199254740992", 9007199254740992}, {"number", "9007199254740993", std::nullopt},
      {"number", "9,007,199,254,740,993", std::nullopt},
  };
  for (const auto& c : cases) {
    auto n = parseSettingNumber(c.type, c.text, 2);
    // The result is turned into an optional so that value and refusal compare in one step; the
    // message is looked at only for refusals.
    EXPECT_EQ(n ? std::optional<int64_t>(*n) : std::nullopt, c.want) << c.type << " " << c.text;
    if (!n) {
      EXPECT_EQ(n.error().message(), "invalid number \"" + std::string(c.text) + "\"");
    }
  }
}

// The pairs to watch are 1250 against the quoted "12.5", which show the same amount from different
// units, and -300 against -4, where only the money is flagged. Null and a quoted blank both read
// as an empty, valid field.
TEST(StoredFields, ShowStoredValuesAndFlagWhatIsInvalid) {
  const struct {
    const char* type;
    const char* stored;
    const char* locale;
    StoredField want;
  } cases[] = {
      {"money", "1250", "en", {"12.50", false, false}},
      {"money", "1250", "tr", {"12,50", false, false}},
      {"money", R"("12.5")", "en", {"12.50", false, false}},
      {"money", "1.5", "en", {"1.5", false, true}},
      {"money", "-300", "en", {"-3.00", false, true}},
      {"money", R"("abc")", "en", {"abc", false, true}},
      {"number", "-4", "en", {"-4", false, false}},
      {"percent", "725", "en", {"7.25", false, false}},
      {"number", "1e3", "en", {"1e3", false, true}},
      {"bool", "true", "en", {"", true, false}},
      {"bool", R"("1")", "en", {"", true, false}},
      {"bool", R"("yes")", "en", {"yes", false, true}},
      {"bool", "7", "en", {"7", false, true}},
      {"bool", "null", "en", {"", false, false}},
      {"number", R"("  ")", "en", {"", false, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(readStoredField(c.type, c.stored, 2, c.locale), c.want) << c.type << " " << c.stored;
}

TEST(FieldChecks, NumbersAndTextsGetTheirMessages) {
  // The money limit in a message is written with its currency, so one is set before any check
  // runs. The expected text below comes from FormatMoney too, which keeps its exact spelling out
  // of this test.
  l10n::InitCurrency("EUR");
  auto m = parsed(R"("settings":[{"key":"n","type":"number","max":10},{"key":"p","type":"percent","min":100,"max":5000},
    {"key":"r","type":"money","required":true,"max":1000},{"key":"t","type":"text","max_len":3,"required":true}])");
  // Indexes follow the order in the JSON above: 0 number, 1 percent, 2 money, 3 text.
  const auto& s = m.Settings;
  // Folds a result into one string, key and argument joined by a bar for a refusal, else the JSON
  // to store.
  auto err = [](const FieldResult& r) { return r.error ? r.error->key + "|" + r.error->arg : r.json; };
  EXPECT_EQ(err(validateNumberField(s[0], "10", 2, "en")), "10");
  EXPECT_EQ(err(validateNumberField(s[0], "11", 2, "en")), "plugins.settings.error.max|10");
  EXPECT_EQ(err(validateNumberField(s[0], "", 2, "en")), "null");
  EXPECT_EQ(err(validateNumberField(s[0], "ten", 2, "en")), "plugins.settings.error.number|");
  // Typed "0,5" is 50 basis points, under the min of 100. Only the leading 1 and the presence of a
  // percent sign are checked, so the locale may space them as it likes.
  EXPECT_NE(err(validateNumberField(s[1], "0,5", 2, "en")).find("plugins.settings.error.min|1"), std::string::npos);
  EXPECT_NE(err(validateNumberField(s[1], "0,5", 2, "en")).find("%"), std::string::npos);
  EXPECT_EQ(err(validateNumberField(s[2], "", 2, "en")), "plugins.settings.error.required|");
  // Typed "12,5" is 1250 minor units, over the max of 1000, while "9,5" is 950 and passes.
  EXPECT_EQ(err(validateNumberField(s[2], "12,5", 2, "en")), "plugins.settings.error.max|" + l10n::FormatMoney(1000, "en"));
  EXPECT_EQ(err(validateNumberField(s[2], "9,5", 2, "en")), "950");
  // Three letters take six bytes in UTF-8, so passing a max_len of 3 shows that code points are
  // counted. The fourth letter in the next check goes over.
  EXPECT_EQ(err(validateTextField(&s[3], "çöü", "en")), R"("çöü")");
  EXPECT_EQ(err(validateTextField(&s[3], "çöüş", "en")), "plugins.settings.error.too_long|3");
  EXPECT_EQ(err(validateTextField(&s[3], "", "en")), "plugins.settings.error.required|");
  // Without a declaration neither the length nor the required check applies.
  EXPECT_EQ(err(validateTextField(nullptr, "anything at all", "en")), R"("anything at all")");
}

TEST(PostedFields, SwitchesAndControlValues) {
  const struct {
    PostedForm form;
    SubmittedBool want;
  } switches[] = {
      {{{"setting_on", {"1"}}}, {true, true}},
      {{{"setting_on", {"0"}}}, {false, true}},
      {{{"setting_on", {"FALSE"}}, {"present_setting_on", {"1"}}}, {false, true}},
      {{{"present_setting_on", {"1"}}}, {false, true}},
      {{}, {false, false}},
  };
  for (const auto& c : switches) {
    auto b = submittedBool(c.form, "on");
    // Compared as pairs because SubmittedBool defines no equality.
    EXPECT_EQ(std::pair(b.value, b.present), std::pair(c.want.value, c.want.present));
  }
  auto m = parsed(R"("settings":[{"key":"on","type":"bool"},{"key":"api","type":"secret"},{"key":"mode"}])");
  // mode has a global row after a register one, which replaces it; on has two register rows, of
  // which the first stands.
  Values stored = storedControlValues({{.Key = "api", .ValueJSON = R"("s3")", .Scope = "global"},
                                       {.Key = "mode", .ValueJSON = R"("a")", .Scope = "register"},
                                       {.Key = "mode", .ValueJSON = R"("g")", .Scope = "global"},
                                       {.Key = "on", .ValueJSON = "true", .Scope = "register"},
                                       {.Key = "on", .ValueJSON = "false", .Scope = "register"}});
  EXPECT_EQ(stored, (Values{{"api", "s3"}, {"mode", "g"}, {"on", "true"}}));
  // The switch posts only its marker and so turns false, the text typed into the secret is
  // ignored, and " b " is trimmed.
  PostedForm form{{"present_setting_on", {"1"}}, {"setting_api", {"typed"}}, {"setting_mode", {" b "}}};
  EXPECT_EQ(controlValues(&m, &form, stored), (Values{{"api", "s3"}, {"mode", "b"}, {"on", "false"}}));
  EXPECT_EQ(controlValues(&m, nullptr, stored), stored);
}

TEST(Visibility, ConditionsOnFieldsAndTabs) {
  auto m = parsed(R"("settings_tabs":[{"id":"net","label":"Net","show_when":{"key":"on","in":["true"]}}],
    "settings":[{"key":"on","type":"bool"},
      {"key":"mode","type":"choice","options":[{"value":"a","label":"A"},{"value":"b","label":"B"}]},
      {"key":"a_only","show_when":{"key":"mode","in":["a"]}},
      {"key":"host","tab":"net"},
      {"key":"port","show_when":{"key":"host","in":["local"]}}])");
  // Each call builds a new evaluator, since a reused one would answer from its memo for earlier
  // values. The maps are parameters by value and outlive the evaluator that refers to them.
  auto hidden = [&](Values control, Values stored, std::string_view key) {
    settingVisibility v(&m, stored, control);
    return v.skipped(key);
  };
  // A plain choice: another option hides, a stale value shows, empty hides.
  EXPECT_FALSE(hidden({{"mode", "a"}}, {}, "a_only"));
  EXPECT_TRUE(hidden({{"mode", "b"}}, {}, "a_only"));
  EXPECT_FALSE(hidden({{"mode", "gone"}}, {}, "a_only"));
  // An empty value is not treated as stale, so it hides where "gone" above does not.
  EXPECT_TRUE(hidden({{"mode", ""}}, {}, "a_only"));
  // A field in a tab hidden by a switch that is off.
  EXPECT_TRUE(hidden({{"on", "false"}}, {}, "host"));
  EXPECT_FALSE(hidden({{"on", "true"}}, {}, "host"));
  // A controller hidden by its tab steers by its stored value, not what was posted.
  EXPECT_FALSE(hidden({{"on", "false"}, {"host", "remote"}}, {{"host", "local"}}, "port"));
  // With the switch on, host is shown and steers by the posted "remote", which port does not list.
  // In the check above host was hidden, so the stored "local" counted and port stayed visible.
  EXPECT_TRUE(hidden({{"on", "true"}, {"host", "remote"}}, {{"host", "local"}}, "port"));
  // Without a manifest nothing is hidden.
  Values none;
  // With a null manifest no declaration is found, so neither a field nor a tab condition can
  // apply.
  settingVisibility bare(nullptr, none, none);
  EXPECT_FALSE(bare.skipped("port"));
}

}  // namespace
}  // namespace cv::pages::pluginsettings
