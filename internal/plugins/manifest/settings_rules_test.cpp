/*
 * Feeds small settings blocks to the manifest parser and checks the verdict as text, either "ok"
 * or the exact refusal message. Helpers build the input: one wraps a block in an otherwise
 * complete manifest, the others write long arrays for the count limits. Most rules sit in one
 * table that a single loop runs, so covering another rule means adding a row. Separate tests cover
 * what a row cannot show: which of two faults is reported first, which of two equal keys a lookup
 * returns, and the value check for choices whose options are asked for.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/base/text.h"
#include "internal/plugins/manifest/manifest.h"

namespace cv::plugins::manifest {
namespace {

// A manifest around the given settings block members.
std::string settingsVerdict(std::string_view block) {
  // The fixed prefix ends in a comma and the closing brace is added here, so block must hold at
  // least one bare member, such as "settings":[...], with no braces around it and no trailing
  // comma. The other members stay constant, which leaves the block as the only possible source of
  // a refusal.
  std::string text = R"({"id":"acme.set","name":"Acme","version":"1.0.0","runtime":"none",)" + std::string(block) + "}";
  auto m = ParseManifestText(text);
  // Folding success and failure into one string lets a table row state its expectation in a single
  // field.
  return m ? "ok" : m.error().message();
}

// Writes one JSON array member with n generated entries. With member "settings", n 2 and setting
// as the generator, the result is "settings":[{"key":"k0"},{"key":"k1"}]. The index passed to the
// generator keeps the entries distinct, so the number of entries is what a count case tests; n 0
// gives an empty array.
std::string many(std::string_view member, int n, std::string (*one)(int)) {
  std::string out = "\"" + std::string(member) + "\":[";
  // The comma goes before every entry except the first, because a trailing comma would be invalid
  // JSON and the case would fail for the wrong reason.
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + one(i);
  return out + "]";
}

// A bare key is the smallest declaration the parser takes, as the case with 64 of them shows: type
// and label may be left out.
std::string setting(int i) { return R"({"key":"k)" + std::to_string(i) + R"("})"; }
// Tabs and tests carry a label as well as an id, so that the count stays the one thing wrong with
// an oversized array.
std::string tab(int i) { return R"({"id":"t)" + std::to_string(i) + R"(","label":"T"})"; }
std::string test(int i) { return R"({"id":"x)" + std::to_string(i) + R"(","label":"X"})"; }

// One row of the rule table. The block and the wanted text are std::string because many rows are
// put together at run time from the shared prefix, the list body or a repeated character.
struct Case {
  // Printed when the row fails; it has no part in the check.
  const char* name;
  std::string block;
  std::string want;
};

TEST(SettingsDeclarations, EachRuleRefusesWithItsMessage) {
  // Prefix of the messages that name one setting. Messages about the whole block, such as a count
  // or a show_when cycle between settings, and those about settings_tests or settings_setup start
  // differently and are written out in full.
  const std::string S = "manifest setting ";
  // Body of a valid list setting, without its key, opening brace or closing brace, so that a row
  // can append one more member. Adding "min_items":3 clashes with the max_items of 2 given here,
  // and that 2 appears in the wanted message. Changing this text therefore changes what several
  // rows expect.
  const std::string list = R"("type":"list","title_field":"n","max_items":2,"fields":[{"key":"n"}])";
  // Some rows pin less obvious behaviour. Credential names match by word and not by substring:
  // "KEY" and "api_key" are caught, "monkey" is not. A setting called my_token cannot steer
  // show_when even though it is not typed as secret. A tab's condition counts for the settings
  // placed in it, so setting a in a tab shown only when a has some value is the cycle a → a. An
  // untyped setting may default to an object, yet an untyped list field must default to a string.
  const Case cases[] = {
      {"64 settings", many("settings", 64, setting), "ok"},
      {"65 settings", many("settings", 65, setting), "manifest declares 65 settings, at most 64 are allowed"},
      {"9 tabs", many("settings_tabs", 9, tab), "manifest declares 9 settings_tabs, at most 8 are allowed"},
      {"5 tests", many("settings_tests", 5, test), "manifest declares 5 settings_tests, at most 4 are allowed"},
      {"label too long", R"("settings":[{"key":"a","label":")" + std::string(129, 'x') + R"("}])",
       S + R"("a": label/help longer than 128 bytes)"},
      // Choices: options, defaults, asked options.
      {"asked choice without options", R"("settings":[{"key":"c","type":"choice","options_ask":true}])", "ok"},
      {"choice without options", R"("settings":[{"key":"c","type":"choice"}])",
       S + R"("c": a choice needs 1..32 options, has 0)"},
      {"empty default of a choice", R"("settings":[{"key":"c","type":"choice","default_value":"","options":[{"value":"a","label":"A"}]}])",
       "ok"},
      {"default not an option", R"("settings":[{"key":"c","type":"choice","default_value":"b","options":[{"value":"a","label":"A"}]}])",
       S + R"("c": default_value b is not one of its options)"},
      {"number default of a choice", R"("settings":[{"key":"c","type":"choice","default_value":3,"options":[{"value":"a","label":"A"}]}])",
       S + R"("c": default_value 3 is not one of its options)"},
      {"asked default with comma", R"("settings":[{"key":"c","type":"choice","options_ask":true,"default_value":"a,b"}])",
       S + R"("c": default_value a,b must be a string of at most 64 bytes with no comma)"},
      {"asked default", R"("settings":[{"key":"c","type":"choice","options_ask":true,"default_value":"any"}])", "ok"},
      {"duplicate option", R"("settings":[{"key":"c","type":"choice","options":[{"value":"a","label":"A"},{"value":"a","label":"B"}]}])",
       S + R"("c": duplicate option value "a")"},
      {"option without label", R"("settings":[{"key":"c","type":"choice","options":[{"value":"a"}]}])",
       S + R"("c": option "a" needs a value of 1..64 bytes and a label of 1..128 bytes)"},
      {"options on text", R"("settings":[{"key":"c","type":"text","options":[{"value":"a","label":"A"}]}])",
       S + R"("c": options are only allowed on type "choice")"},
      // Credential-named keys.
      {"api_key as secret", R"("settings":[{"key":"api_key","type":"secret"},{"key":"b","type":"endpoint"}])", "ok"},
      {"api_key as choice", R"("settings":[{"key":"api_key","type":"choice","options":[{"value":"a","label":"A"}]}])",
       S + R"("api_key": a credential-named key cannot be type "choice")"},
      {"monkey is plain", R"("settings":[{"key":"monkey","type":"bool"}])", "ok"},
      {"KEY is credential-named", R"("settings":[{"key":"KEY","type":"bool"}])",
       S + R"("KEY": a credential-named key cannot be type "bool")"},
      // show_when.
      {"show_when on itself", R"("settings":[{"key":"a","show_when":{"key":"a","in":["x"]}}])",
       S + R"("a": show_when.key "a" must name another declared, non-secret setting)"},
      {"show_when on a secret", R"("settings":[{"key":"s","type":"secret"},{"key":"a","show_when":{"key":"s","in":["x"]}}])",
       S + R"("a": show_when.key "s" must name another declared, non-secret setting)"},
      {"show_when on a token", R"("settings":[{"key":"my_token"},{"key":"a","show_when":{"key":"my_token","in":["x"]}}])",
       S + R"("a": show_when.key "my_token" must name another declared, non-secret setting)"},
      {"show_when on a list", R"("settings":[{"key":"l",)" + list + R"(},{"key":"a","show_when":{"key":"l","in":["x"]}}])",
       S + R"("a": show_when.key "l" must name another declared, non-secret setting)"},
      {"show_when value with comma", R"("settings":[{"key":"b","type":"bool"},{"key":"a","show_when":{"key":"b","in":["x,y"]}}])",
       S + R"("a": show_when.in value "x,y" must be 1..64 bytes with no comma)"},
      {"show_when without values", R"("settings":[{"key":"b","type":"bool"},{"key":"a","show_when":{"key":"b","in":[]}}])",
       S + R"("a": show_when.in needs 1..32 values)"},
      {"cycle of two", R"("settings":[{"key":"a","show_when":{"key":"b","in":["x"]}},{"key":"b","show_when":{"key":"a","in":["x"]}}])",
       "manifest settings: show_when cycle a → b → a"},
      {"cycle through its own tab", R"("settings_tabs":[{"id":"net","label":"N","show_when":{"key":"a","in":["x"]}}],"settings":[{"key":"a","tab":"net"}])",
       "manifest settings: show_when cycle a → a"},
      {"chain", R"("settings":[{"key":"a","show_when":{"key":"b","in":["x"]}},{"key":"b","show_when":{"key":"c","in":["x"]}},{"key":"c"}])",
       "ok"},
      // Types and bounds.
      {"min on text", R"("settings":[{"key":"a","type":"text","min":1}])",
       S + R"("a": min/max are only allowed on type number|percent|money)"},
      {"max_len on number", R"("settings":[{"key":"a","type":"number","max_len":3}])",
       S + R"("a": max_len is only allowed on a text setting)"},
      {"max_len 4097", R"("settings":[{"key":"a","type":"text","max_len":4097}])",
       S + R"("a": max_len must be 1..4096, is 4097)"},
      {"min above max", R"("settings":[{"key":"a","type":"number","min":5,"max":1}])",
       S + R"("a": min 5 is greater than max 1)"},
      {"required bool", R"("settings":[{"key":"a","type":"bool","required":true}])",
       S + R"("a": required is not allowed on type "bool")"},
      {"placeholder on choice", R"("settings":[{"key":"a","type":"choice","placeholder":"p","options":[{"value":"a","label":"A"}]}])",
       S + R"("a": placeholder is not allowed on type "choice")"},
      {"paste on endpoint", R"("settings":[{"key":"a","type":"endpoint","paste":true}])",
       S + R"("a": paste is only allowed on a text or "secret" setting)"},
      {"fields on text", R"("settings":[{"key":"a","type":"text","max_items":1}])",
       S + R"("a": fields/title_field/min_items/max_items are only allowed on type "list")"},
      {"depends_on without ask", R"("settings":[{"key":"b"},{"key":"a","type":"choice","depends_on":["b"],"options":[{"value":"a","label":"A"}]}])",
       S + R"("a": depends_on needs options_ask)"},
      {"depends_on twice", R"("settings":[{"key":"b"},{"key":"a","type":"choice","options_ask":true,"depends_on":["b","b"]}])",
       S + R"("a": depends_on "b" must name another declared, non-secret setting, once)"},
      {"undeclared tab", R"("settings":[{"key":"a","tab":"net"}])",
       S + R"("a": tab "net" is not a declared settings_tabs id)"},
      // Defaults.
      {"number default 1.5", R"("settings":[{"key":"n","type":"number","default_value":1.5}])",
       S + R"("n": default_value must be an integer)"},
      {"number default 2^53+2", R"("settings":[{"key":"n","type":"number","default_value":9007199254740994}])",
       S + R"("n": default_value must be an integer)"},
      {"number default string", R"("settings":[{"key":"n","type":"number","default_value":"7"}])",
       S + R"("n": default_value must be an integer)"},
      {"number default 2^53", R"("settings":[{"key":"n","type":"number","default_value":9007199254740992}])", "ok"},
      {"number default below min", R"("settings":[{"key":"n","type":"money","min":1,"default_value":0}])",
       S + R"("n": default_value is below min 1)"},
      {"bool default string", R"("settings":[{"key":"n","type":"bool","default_value":"true"}])",
       S + R"("n": default_value must be true or false)"},
      {"untyped object default", R"("settings":[{"key":"u","default_value":{"a":1}}])", "ok"},
      {"text default too long", R"("settings":[{"key":"u","type":"text","max_len":2,"default_value":"abc"}])",
       S + R"("u": default_value is longer than max_len 2)"},
      // Lists.
      {"list", R"("settings":[{"key":"l",)" + list + R"(}])", "ok"},
      {"list without title_field", R"("settings":[{"key":"l","type":"list","max_items":2,"fields":[{"key":"n"}]}])",
       S + R"("l": title_field "" must name a non-secret text or choice field)"},
      {"list without max_items", R"("settings":[{"key":"l","type":"list","title_field":"n","fields":[{"key":"n"}]}])",
       S + R"("l": max_items must be 1..20, is 0)"},
      {"min_items above max_items", R"("settings":[{"key":"l",)" + list + R"(,"min_items":3}])",
       S + R"("l": min_items must be 0..max_items (2), is 3)"},
      {"list field of type map", R"("settings":[{"key":"l","type":"list","title_field":"n","max_items":2,"fields":[{"key":"n"},{"key":"m","type":"map"}]}])",
       S + R"("l" field "m": a record field cannot be type "map")"},
      {"list field naming a tab", R"("settings_tabs":[{"id":"net","label":"N"}],"settings":[{"key":"l","type":"list","title_field":"n","max_items":2,"fields":[{"key":"n","tab":"net"}]}])",
       S + R"("l" field "n": a record field cannot name a tab)"},
      {"list field with object default", R"("settings":[{"key":"l","type":"list","title_field":"n","max_items":2,"fields":[{"key":"n","default_value":{"a":1}}]}])",
       S + R"("l" field "n": default_value {"a":1} must be a string)"},
      {"list field with unknown type", R"("settings":[{"key":"l","type":"list","title_field":"n","max_items":2,"fields":[{"key":"n","type":"date"}]}])",
       S + R"("l" field "n" has invalid type "date" (allowed: secret|endpoint|choice|text|bool|number|percent|money|list|map))"},
      {"list field cycle", R"("settings":[{"key":"l","type":"list","title_field":"n","max_items":2,"fields":[{"key":"n","show_when":{"key":"m","in":["x"]}},{"key":"m","show_when":{"key":"n","in":["x"]}}]}])",
       S + R"("l": show_when cycle n → m → n)"},
      {"list default", R"("settings":[{"key":"l",)" + list + R"(,"default_value":[]}])",
       S + R"("l": a list cannot declare a default_value)"},
      // Maps.
      {"map over customers", R"("settings":[{"key":"m","type":"map","map_over":"customers","value":{"type":"number"}}])",
       S + R"("m": map_over "customers" must be one of tax_codes|payment_methods)"},
      {"map without value", R"("settings":[{"key":"m","type":"map","map_over":"tax_codes"}])",
       S + R"("m": a map needs a value)"},
      {"map default member of the wrong shape", R"("settings":[{"key":"m","type":"map","map_over":"tax_codes","value":{"type":"number"},"default_value":{"std":"x"}}])",
       S + R"("m": default_value["std"] must be an integer)"},
      {"map value type", R"("settings":[{"key":"m","type":"map","map_over":"tax_codes","value":{"type":"list"}}])",
       S + R"("m" value: type "list" must be one of text|number|percent|money|bool|choice)"},
      // Tests and setup.
      {"record test without a list", R"("settings_tests":[{"id":"t","label":"T","record":true}])",
       R"(manifest settings_tests[0]: a record test needs a "list" setting)"},
      {"test with a bad id", R"("settings_tests":[{"id":"Bad","label":"T"}])",
       R"(manifest settings_tests[0]: id "Bad" must match ^[a-z][a-z0-9_]{0,31}$)"},
      {"setup field twice", R"("settings":[{"key":"a"}],"settings_setup":{"steps":[{"title":"S","fields":["a","a"]}]})",
       R"(manifest settings_setup.steps[0]: duplicate field "a")"},
      {"setup step with a record test", R"("settings":[{"key":"l",)" + list + R"(}],"settings_tests":[{"id":"t","label":"T","record":true}],"settings_setup":{"steps":[{"title":"S","fields":["l"],"test":"t"}]})",
       R"(manifest settings_setup.steps[0]: test "t" must name a declared, non-record settings_tests id)"},
      {"setup without steps", R"("settings_setup":{"steps":[]})", "manifest settings_setup: needs 1..8 steps, has 0"},
      // Guide links.
      {"https guide", R"("settings":[{"key":"a","guide_url":"https://docs.example.com/x"}])", "ok"},
      {"http guide", R"("settings":[{"key":"a","guide_url":"http://docs.example.com/x"}])",
       S + R"("a": guide_url must be an https:// URL with a host and no userinfo, at most 512 bytes)"},
      {"guide with userinfo", R"("settings":[{"key":"a","guide_url":"https://u:p@docs.example.com/"}])",
       S + R"("a": guide_url must be an https:// URL with a host and no userinfo, at most 512 bytes)"},
      {"padded guide", R"("settings":[{"key":"a","guide_url":" https://docs.example.com/"}])",
       S + R"("a": guide_url must be an https:// URL with a host and no userinfo, at most 512 bytes)"},
      {"513-byte guide", R"("settings":[{"key":"a","guide_url":"https://e.com/)" + std::string(499, 'a') + R"("}])",
       S + R"("a": guide_url must be an https:// URL with a host and no userinfo, at most 512 bytes)"},
  };
  // Uses EXPECT, so one failing row does not hide the rest. Messages are compared whole, which
  // makes their wording part of what is tested: rewording one in the parser means updating its
  // rows here.
  for (const auto& c : cases) EXPECT_EQ(settingsVerdict(c.block), c.want) << c.name;
}

// The first pass runs over every declaration before the second begins: a
// form fault of a later setting is reported before a type fault of an earlier one.
TEST(SettingsDeclarations, FormChecksOfEverySettingComeBeforeTypeChecks) {
  // Setting a breaks a type rule (a bool cannot be required) and setting b a form rule (options on
  // text). Each fault is refused on its own in the table above, so the only question here is which
  // one wins. A parser that finished each setting before going on to the next would name a instead
  // of b.
  EXPECT_EQ(settingsVerdict(R"("settings":[{"key":"a","type":"bool","required":true},{"key":"b","type":"text","options":[{"value":"x","label":"X"}]}])"),
            R"(manifest setting "b": options are only allowed on type "choice")");
}

// Declaring a key twice is not a parse error, so the lookup needs a fixed answer. The two
// declarations differ in type, which shows which one came back: text is the first, bool the
// second.
TEST(SettingsDeclarations, LooksUpTheFirstDeclarationOfAKey) {
  auto m = ParseManifestText(
      R"({"id":"acme.set","name":"Acme","version":"1.0.0","runtime":"none","settings":[{"key":"a","type":"text"},{"key":"a","type":"bool","scope":"register"}]})");
  // ASSERT ends the test here, because the lines below dereference the result.
  ASSERT_TRUE(m) << m.error().message();
  // Also an ASSERT, since the next line reads through this pointer.
  ASSERT_NE(m->SettingDecl("a"), nullptr);
  EXPECT_EQ(m->SettingDecl("a")->Type, "text");
  // An undeclared key gives a null pointer, which callers have to check for.
  EXPECT_EQ(m->SettingDecl("b"), nullptr);
}

// Covers the value rule for choices without a fixed option list. The limit counts bytes: 64 pass
// and 65 fail. Blanks are refused at either end, and a comma or tab inside the value too. The
// bytes c2 85 encode the control character U+0085, which a test for ASCII controls alone would let
// through, and ff can never occur in valid UTF-8. The last row shows that ordinary non-ASCII
// letters are accepted.
TEST(AskedChoiceValueOK, AcceptsOnlyPlainShortValues) {
  const struct {
    std::string value;
    bool ok;
  } cases[] = {
      {"espresso", true},          {"", false},  {" a", false},        {"a ", false},
      {"a,b", false},              {"a\tb", false}, {"a\xc2\x85", false}, {"\xff", false},
      {std::string(64, 'x'), true}, {std::string(65, 'x'), false}, {"çay", true},
  };
  // These rows have no name, so the quoted value tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(AskedChoiceValueOK(c.value), c.ok) << Quote(c.value);
}

}  // namespace
}  // namespace cv::plugins::manifest
