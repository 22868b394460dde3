/*
 * Pins the exact text that MarshalManifest, ecmaNumber and appendJSONString produce. The first
 * test decodes one awkward manifest and compares its written form byte for byte, so member order,
 * dropped members, number form and escapes are checked together. The second builds manifests in
 * memory that must be refused, and the last takes numbers and strings through the two low-level
 * writers on their own.
 */
#include <gtest/gtest.h>

#include "internal/plugins/manifest/canonical_json.h"
#include "internal/plugins/manifest/decode.h"
#include "internal/plugins/manifest/manifest.h"

namespace cv::plugins::manifest {
namespace {

// Decoded only: the settings below break the declaration rules on purpose, to
// show how each member is written.
TEST(MarshalManifest, WritesMembersInOrderAndLeavesOutOnlyWhatMayBeEmpty) {
  // Input members are out of order on purpose. The "ID" spelling is still read as id, while
  // misspelt, a zero wasm_abi, a zero sort_order, a null max and the hook's empty config must
  // leave no trace in the output.
  auto m = DecodeManifest(R"({"ID":"acme.shop","name":"Acme <Shop> & Co","version":"1.2.0",
    "entrypoint":"plugin.wasm","runtime":"wasm","misspelt":1,"wasm_abi":0,
    "entries":[{"type":"import","key":"rows","label":"Rows","sort_order":0,"source":"file",
      "config":{"z":1.50,"a":{"y":[1e21,1e-7,0.000001,12345678901234567890]},"html":"</script>"},
      "entities":["items"],"file_formats":["csv"],"file_headers":["Handle","Name"]}],
    "settings":[{"key":"mode","type":"choice","default_value":"a","options":[{"value":"a","label":"A"}],
      "show_when":{"key":"on","in":[]},"min":0},
      {"key":"on","type":"bool","default_value":false,"show_when":{"key":"x"},"max":null}],
    "hooks":[{"event":"acme.shop.tick","action":"tick","config":{}}],
    "limits":{},"schedules":[{"event":"acme.shop.tick","every_s":60}],
    "settings_setup":{"steps":[{"title":"Start","fields":[]},{"title":"More"}]},
    "retention":{"keep_years":0}})");
  ASSERT_TRUE(m) << m.error().message();
  // Some empty values carry meaning and must survive: min 0, keep_years 0 and limits {} stay, and
  // an empty list stays [] where a missing in or fields is written as null. Config keys come out
  // sorted, 1.50 shrinks to 1.5, and 12345678901234567890 becomes 12345678901234567000 because it
  // passes through a double.
  EXPECT_EQ(MarshalManifest(*m).value(),
            R"({"id":"acme.shop","name":"Acme \u003cShop\u003e \u0026 Co","version":"1.2.0","description":"",)"
            R"("author":"","website":"","entrypoint":"plugin.wasm","executable":"","runtime":"wasm",)"
            R"("canonical_type":"","device_arch":"","min_pos_version":"","signature":"","artifact_hash":"",)"
            R"("entries":[{"type":"import","key":"rows","label":"Rows","config":{"a":{"y":[1e+21,1e-7,0.000001,)"
            R"(12345678901234567000]},"html":"\u003c/script\u003e","z":1.5},"entities":["items"],)"
            R"("file_formats":["csv"],"source":"file","file_headers":["Handle","Name"]}],)"
            R"("settings":[{"key":"mode","default_value":"a","type":"choice","options":[{"value":"a","label":"A"}],)"
            R"("show_when":{"key":"on","in":[]},"min":0},)"
            R"({"key":"on","default_value":false,"type":"bool","show_when":{"key":"x","in":null}}],)"
            R"("hooks":[{"event":"acme.shop.tick","action":"tick"}],"limits":{},)"
            R"("schedules":[{"event":"acme.shop.tick","every_s":60}],"retention":{"keep_years":0},)"
            R"("settings_setup":{"steps":[{"title":"Start","fields":[]},{"title":"More","fields":null}]}})");
}

TEST(MarshalManifest, RefusesWhatCouldNotBeReadBack) {
  Manifest m{.ID = "acme", .Entries = {{.Type = "page", .Key = "home", .Config = "{"}}};
  auto text = MarshalManifest(m);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "marshal manifest: entry \"home\": config is not JSON");
  // Removing the broken entry leaves the setting as the one fault, so the next message can only
  // come from it.
  m.Entries.clear();
  m.Settings = {{.Key = "k", .DefaultValue = "nope"}};
  EXPECT_EQ(MarshalManifest(m).error().message(), "marshal manifest: setting \"k\": default_value is not JSON");
  // Each "<" is written as six bytes: a text the reader takes can grow past
  // what it would take back.
  m.Settings.clear();
  // 200,000 characters at six bytes each make 1,200,000 bytes, over the limit of 1,048,576. The
  // 100,000 below make 600,000 and fit, so the limit applies to the written size and not to the
  // length in memory.
  m.Description = std::string(200'000, '<');
  EXPECT_EQ(MarshalManifest(m).error().message(), "marshal manifest: the written form is larger than 1048576 bytes");
  m.Description = std::string(100'000, '<');
  EXPECT_TRUE(MarshalManifest(m));
}

TEST(CanonicalJSON, NumbersAndStringsInTheirOneForm) {
  struct Num {
    double in;
    std::string_view want;
  };
  // The pairs sit on both sides of each switch in notation: 1e20 is written in full and 1e21 with
  // an exponent, 1e-6 as a decimal and 1e-7 with an exponent. Negative zero loses its sign, and
  // the last two rows are the largest and smallest positive doubles.
  for (auto c : std::vector<Num>{{0, "0"},
                                 {-0.0, "0"},
                                 {1.5, "1.5"},
                                 {-100, "-100"},
                                 {1e20, "100000000000000000000"},
                                 {1e21, "1e+21"},
                                 {1e-6, "0.000001"},
                                 {1e-7, "1e-7"},
                                 {-2.5e-8, "-2.5e-8"},
                                 {0.1 + 0.2, "0.30000000000000004"},
                                 {1.7976931348623157e308, "1.7976931348623157e+308"},
                                 {5e-324, "5e-324"}}) {
    EXPECT_EQ(ecmaNumber(c.in), c.want) << c.in;
  }
  struct Str {
    std::string_view in, want;
  };
  // The control-character row passes its length of 4 because a plain literal would end at the
  // leading NUL. Byte 0x7f stays raw, and the lone 0xff, which is not valid UTF-8, turns into
  // U+FFFD.
  for (auto c : std::vector<Str>{{"a\"b\\c", R"("a\"b\\c")"},
                                 {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
                                 {std::string_view("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
                                 {"<a href=x&y>", R"("\u003ca href=x\u0026y\u003e")"},
                                 {"\u2028\u2029", R"("\u2028\u2029")"},
                                 {"caf\xc3\xa9 \xff!", "\"caf\xc3\xa9 \xef\xbf\xbd!\""}}) {
    // The writer appends to its argument, so each case starts with an empty string.
    std::string out;
    appendJSONString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

}  // namespace
}  // namespace cv::plugins::manifest
