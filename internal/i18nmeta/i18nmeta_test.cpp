/*
 * Checks how the notes on translation keys and the list of areas are parsed together, how a key
 * finds its area, and how links into Weblate are built. Most tests run on the two small JSON texts
 * below or on broken inputs, while the last one takes the built-in data and compares it with the
 * shipped English catalogue. The tables print the failing input, so a broken row can be told from
 * its neighbours.
 */
#include "internal/i18nmeta/i18nmeta.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/assets/assets.h"

namespace cv::i18nmeta {
namespace {

// "shared" is claimed by both "sale" and "settings" so that a tie has to be settled. The extra
// "description" member must not make the parse fail.
constexpr std::string_view kAreas = R"({
  "default_area": "",
  "areas": {
    "sale": {"namespaces": ["pos", "basket", "shared"]},
    "plugins": {"namespaces": ["plugins"]},
    "settings": {"namespaces": ["settings", "shared"], "description": "ignored"}
  },
  "legal_namespaces": ["receipt"]
})";

// "settings.title" has a note without an area, so its area has to come from the namespace, just as
// for a key with no note at all.
constexpr std::string_view kMeta = R"({
  "basket.moved": {"description": "d", "area": "plugins", "placeholders": ["a", "b"], "max_length": 12,
                   "review": "legal", "plural": true},
  "pos.elsewhere": {"area": "nowhere"},
  "settings.title": {"description": "heading"}
})";

TEST(I18nMeta, AreaForFollowsNoteThenNamespaceThenDefault) {
  auto c = parse(kMeta, kAreas);
  ASSERT_TRUE(c) << c.error().message();
  struct Case {
    std::string_view key, area;
  } cases[] = {
      {"pos.title", "sale"},
      {"pos", "sale"},                    // a key without a dot is its own namespace
      {"unknown.key", "common"},          // blank default_area reads as "common"
      {"basket.moved", "plugins"},        // the note wins over the namespace
      {"pos.elsewhere", "sale"},          // a note naming no known area falls back
      {"shared.thing", "sale"},           // listed twice: the first area in the file keeps it
      {"settings.title", "settings"},
      {"", "common"},
  };
  for (const auto& tc : cases) EXPECT_EQ(c->AreaFor(tc.key), tc.area) << tc.key;
  // kAreas lists no "common", so parse has to add the default area itself. Otherwise AreaFor could
  // answer with a name that areas lacks.
  EXPECT_TRUE(c->areas.contains("common"));
  const Key* k = c->Find("basket.moved");
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->Placeholders, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(k->MaxLength, 12);
  EXPECT_EQ(k->Review, "legal");
  EXPECT_EQ(c->Find("nope"), nullptr);
}

TEST(I18nMeta, ParseNamesTheFileAndAreaThatFailed) {
  struct Case {
    std::string_view meta, areas, error_start;
  } cases[] = {
      {"{", kAreas, "en.meta.json: "},
      {R"({"a.b": {"max_length": "long"}})", kAreas, "en.meta.json: "},
      {R"({"a.b": {"placeholders": "one"}})", kAreas, "en.meta.json: "},
      {"{}", "[", "areas.json: "},
      {"{}", R"({"areas": []})", "areas.json areas: "},
      {"{}", R"({"default_area": "x"})", "areas.json areas: "},
      {"{}", R"({"areas": {"sale": {"namespaces": "pos"}}})", "areas.json area \"sale\": "},
      {"{}", R"({"areas": {"sale": 3}})", "areas.json area \"sale\": "},
  };
  // Rows that break the areas pass "{}" as valid notes, so the error can only come from the areas
  // text. Only the start of the message is compared, which leaves the rest of the wording free.
  for (const auto& tc : cases) {
    auto c = parse(tc.meta, tc.areas);
    ASSERT_FALSE(c) << tc.meta << " / " << tc.areas;
    EXPECT_TRUE(c.error().message().starts_with(tc.error_start)) << c.error().message();
  }
}

// Hyphens and underscores both separate parts, and extra ones are dropped: "-ar--eg-" leaves "ar"
// and "eg", giving "ar_EG". Input with no parts at all reads as "en".
TEST(I18nMeta, WeblateLanguageForms) {
  struct Case {
    std::string_view locale, code;
  } cases[] = {
      {"", "en"},          {"-", "en"},           {"_-_", "en"},         {"EN", "en"},
      {"pt_BR", "pt_BR"},  {"pt-br", "pt_BR"},    {"zh-hant", "zh_Hant"}, {"sr_latn_rs", "sr_Latn_RS"},
      {"-ar--eg-", "ar_EG"}, {"fa", "fa"},
  };
  for (const auto& tc : cases) EXPECT_EQ(WeblateLanguage(tc.locale), tc.code) << tc.locale;
}

// Decoded, the first query is key:="pos.title". Escaping for the search comes before
// percent-encoding, so a quote becomes \" and then %5C%22.
TEST(I18nMeta, WeblateURLSearchesTheExactKey) {
  EXPECT_EQ(WeblateURL("sale", "pt-br", "pos.title"),
            "https://translate.corvane.com/translate/corvane/sale/pt_BR/?q=key%3A%3D%22pos.title%22");
  // A quote or backslash in the key cannot end the quoted search early.
  EXPECT_EQ(WeblateURL("receipts-and-legal", "en", R"(a"b\c)"),
            "https://translate.corvane.com/translate/corvane/receipts-and-legal/en/?q=key%3A%3D%22a%5C%22b%5C%5Cc%22");
  // The area is one path segment, whatever it holds.
  EXPECT_EQ(WeblateURL("a/b c", "tr", "k"), "https://translate.corvane.com/translate/corvane/a%2Fb%20c/tr/?q=key%3A%3D%22k%22");
}

TEST(I18nMeta, BuiltinNotesDescribeRealKeysInKnownAreas) {
  auto c = Builtin();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->defaultArea, "common");
  EXPECT_EQ((*c)->AreaFor("pos.title"), "sale");
  EXPECT_EQ((*c)->AreaFor("translations.title"), "settings");
  EXPECT_EQ((*c)->AreaFor("auth.attribution"), "setup");
  auto en = nlohmann::json::parse(*assets::Read("locales/en.json"));
  for (const auto& [key, note] : (*c)->keys) {
    EXPECT_TRUE(en.contains(key)) << "a note for a key the catalogue lacks: " << key;
    if (!note.Area.empty()) {
      EXPECT_TRUE((*c)->areas.contains(note.Area)) << key;
    }
  }
  // A second call must hand back the same object, not an equal copy, so this compares addresses.
  EXPECT_EQ(Builtin()->get(), c->get());
}

}  // namespace
}  // namespace cv::i18nmeta
