#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "internal/config/i18n.h"
#include <fmt/format.h>

#include "internal/msgfmt/message.h"

namespace cv::config {
namespace {

// A folder held in memory: file name -> bytes; names ending in "/" are folders.
class MapFS final : public FS {
 public:
  using Files = std::map<std::string, std::string>;
  explicit MapFS(Files files, bool fail_listing = false, bool mapped = false)
      : files_(std::move(files)), fail_listing_(fail_listing), mapped_(mapped) {}
  Result<std::vector<Entry>> ReadDir() const override {
    if (fail_listing_) return Fail(listing_error);
    std::vector<Entry> out;
    for (const auto& [name, data] : files_) {
      bool dir = name.ends_with("/");
      out.push_back(Entry{dir ? name.substr(0, name.size() - 1) : name, dir});
    }
    return out;
  }
  Result<std::string> ReadFile(std::string_view name) const override {
    auto it = files_.find(std::string(name));
    if (it == files_.end() || it->second == "<unreadable>") return Fail(read_error);
    return it->second;
  }
  // As the program's own files: their bytes stay where they are.
  std::optional<std::string_view> Mapped(std::string_view name) const override {
    auto it = files_.find(std::string(name));
    if (!mapped_ || it == files_.end()) return std::nullopt;
    return std::string_view(it->second);
  }
  Error listing_error{"listing failed"};
  Error read_error{"read failed"};

 private:
  std::map<std::string, std::string> files_;
  bool fail_listing_;
  bool mapped_;
};

// Another folder's files read, never mapped.
class ReadOnlyFS final : public FS {
 public:
  explicit ReadOnlyFS(const FS& fs) : fs_(fs) {}
  Result<std::vector<Entry>> ReadDir() const override { return fs_.ReadDir(); }
  Result<std::string> ReadFile(std::string_view name) const override { return fs_.ReadFile(name); }

 private:
  const FS& fs_;
};

std::shared_ptr<I18n> Load(std::map<std::string, std::string> files, std::string_view fallback = "en") {
  auto cat = NewI18nFS(MapFS(std::move(files)), fallback);
  EXPECT_TRUE(cat.has_value()) << cat.error().message();
  return cat ? *cat : nullptr;
}

const std::map<std::string, std::string> kBase = {
    {"en.json", R"({"only.en": "English only", "both": "both en", "greet": "Hello %s",
                    "items_plural": "{n, plural, one {# item} other {# items}}",
                    "broken_plural": "{n, plural, one {# item} other {# items}}"})"},
    {"tr.json", R"({"both": "both tr", "greet": "Merhaba %s", "broken_plural": "{n, plural, one {#}"})"},
    {"pt.json", R"({"both": "both pt"})"},
    {"fa.json", R"({"broken_plural": "{n, plural, one {# مورد}"})"},
    {"notes.txt", "not a catalogue"},
    {"sub/", ""},
};

TEST(I18nLoad, ReadsTopLevelCataloguesOnly) {
  auto cat = Load(kBase, "de");
  EXPECT_EQ(cat->Available(), (std::vector<std::string>{"en", "fa", "pt", "tr"}));  // "de" has only its empty table
  EXPECT_EQ(cat->Generation(), 0u);
  EXPECT_EQ(cat->fallback(), "de");
}

// Texts arrive as written: escapes decoded, and of a key given twice the
// later text, as any JSON reader keeps it.
TEST(I18nLoad, DecodesEscapesAndKeepsTheLaterOfARepeatedKey) {
  auto cat = Load({{"en.json", R"({"k": "first", "esc": "caf\u00e9\n\"q\" \ud83d\ude00", "k": "second"})"}});
  ASSERT_TRUE(cat);
  EXPECT_EQ(cat->T("en", "k").view(), "second");
  EXPECT_EQ(cat->T("en", "esc").view(), "caf\xc3\xa9\n\"q\" \xf0\x9f\x98\x80");
}

TEST(I18nLoad, Errors) {
  MapFS listing({}, true);
  auto r = NewI18nFS(listing, "en");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), listing.listing_error));

  MapFS unreadable(MapFS::Files{{"en.json", "<unreadable>"}});
  r = NewI18nFS(unreadable, "en");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), unreadable.read_error));

  struct {
    const char* data;
    const char* want;
  } cases[] = {
      {"{\"a\": 1}", "i18n en.json: the value of \"a\" is not a text"},
      {"[\"a\"]", "i18n en.json: not a JSON object"},
      {"{\"a\": \"b\"", "i18n en.json: not valid JSON"},
      {"{\"a\": \"b\", \"n\": {\"x\": \"y\"}, \"z\": [\"w\"]}", "i18n en.json: the value of \"n\" is not a text"},
      {"\"a\"", "i18n en.json: not a JSON object"},
      {"{\"a\": 1", "i18n en.json: not valid JSON"},
      {"{\"a\": \"b\"} {}", "i18n en.json: not valid JSON"},
  };
  for (const auto& c : cases) {
    auto bad = NewI18nFS(MapFS(MapFS::Files{{"en.json", c.data}}), "en");
    ASSERT_FALSE(bad) << c.data;
    EXPECT_EQ(bad.error().message(), c.want);
  }
}

// The languages a catalogue leaves to their first look-up answer every
// question as the ones it decoded at once.
TEST(I18nLoad, CataloguesDecodedOnFirstUseAnswerAsDecodedOnes) {
  MapFS::Files files = kBase;
  files["pt.json"] = R"({"both": "both pt", "pt.only": "somente"})";
  for (std::string_view fallback : {"en", "tr", "de"}) {
    MapFS read(files);
    MapFS mapped(files, false, true);
    auto eager = NewI18nFS(read, fallback);
    auto lazy = NewI18nFS(mapped, fallback);
    ASSERT_TRUE(eager && lazy) << fallback;
    SCOPED_TRACE(fallback);
    EXPECT_EQ((*lazy)->Available(), (*eager)->Available());
    for (std::string_view key : {"only.en", "both", "pt.only", "nowhere"}) {
      EXPECT_EQ((*lazy)->Has(key), (*eager)->Has(key)) << key;
    }
    for (std::string_view locale : {"en", "tr", "tr-TR", "pt", "pt-BR", "fa", "de", "ar"}) {
      for (std::string_view key : {"only.en", "both", "pt.only", "greet", "items_plural", "broken_plural", "nowhere"}) {
        SCOPED_TRACE(fmt::format("{} {}", locale, key));
        EXPECT_EQ((*lazy)->T(locale, key).view(), (*eager)->T(locale, key).view());
        auto a = (*lazy)->Lookup(locale, key);
        auto b = (*eager)->Lookup(locale, key);
        EXPECT_EQ(a.has_value(), b.has_value());
        if (a && b) {
          EXPECT_EQ(a->view(), b->view());
        }
        msgfmt::Value name("Ada");
        EXPECT_EQ((*lazy)->Tf(locale, key, std::span(&name, 1)), (*eager)->Tf(locale, key, std::span(&name, 1)));
        EXPECT_EQ((*lazy)->TM(locale, key, {{"n", msgfmt::Value(int64_t{2})}}),
                  (*eager)->TM(locale, key, {{"n", msgfmt::Value(int64_t{2})}}));
      }
      auto le = (*lazy)->Entries(locale);
      auto ee = (*eager)->Entries(locale);
      ASSERT_EQ(le.size(), ee.size()) << locale;
      for (size_t i = 0; i < le.size(); ++i) {
        EXPECT_EQ(std::tie(le[i].Key, le[i].Value, le[i].Source, le[i].Reference),
                  std::tie(ee[i].Key, ee[i].Value, ee[i].Source, ee[i].Reference))
            << locale;
      }
    }
  }
}

// A language left to its first look-up that then does not decode loses only
// its own texts: it answers from the fallback languages.
TEST(I18nLoad, ACatalogueThatDoesNotDecodeOnFirstUseAnswersFromTheFallback) {
  MapFS mapped(MapFS::Files{{"en.json", R"({"k": "English", "a": "A"})"}, {"tr.json", R"({"k": "Türkçe", "a": 1})"}},
               false, true);
  auto cat = NewI18nFS(mapped, "en");
  ASSERT_TRUE(cat) << cat.error().message();
  EXPECT_EQ((*cat)->T("tr", "k").view(), "English");
  EXPECT_FALSE((*cat)->Lookup("tr", "k"));
  EXPECT_EQ((*cat)->T("en", "a").view(), "A");
}

TEST(I18nT, FallbackOrder) {
  auto cat = Load(kBase, "tr");
  struct {
    const char* locale;
    const char* key;
    const char* want;
  } cases[] = {
      {"fa", "only.en", "English only"},  // only English has it: every locale finds it
      {"xx", "only.en", "English only"},
      {"pt-BR", "both", "both pt"},  // base language
      {"pt_BR", "both", "both pt"},
      {"-pt", "both", "both tr"},  // a leading hyphen is its own base language; then the fallback
      {"de", "both", "both tr"},   // the fallback locale before English
      {"en", "both", "both en"},
      {"tr-CY", "both", "both tr"},
      {"en", "missing.key", "missing.key"},
  };
  for (const auto& c : cases) EXPECT_EQ(cat->T(c.locale, c.key).view(), c.want) << c.locale << " " << c.key;
}

TEST(I18nT, LayerOrder) {
  auto cat = Load(kBase);
  cat->SetPluginLocales(PluginLocales{
      .FirstPartyFresh = {{"en", {{"fresh.key", "fresh"}, {"both", "plugin en"}}}},
      .FirstPartyStale = {{"en", {{"stale.key", "stale"}, {"only.en", "stale beaten by base"}}}},
      .ThirdParty = {{"en", {{"stale.key", "third beaten by stale"}, {"third.key", "third"}}}},
  });
  cat->SetShopOverrides({{"en", {{"both", "shop en"}, {"blank", ""}}}, {"sv", {{"only.shop", "x"}}}});
  struct {
    const char* locale;
    const char* key;
    const char* want;
  } cases[] = {
      {"en", "both", "shop en"},          // shop beats a plug-in
      {"tr", "both", "both tr"},          // a base text in Turkish beats a shop override in English
      {"en", "fresh.key", "fresh"},
      {"en", "only.en", "English only"},  // base beats stale
      {"en", "stale.key", "stale"},       // stale beats third-party
      {"en", "third.key", "third"},
      {"fa", "blank", ""},                // an empty text is found and hides lower layers
  };
  for (const auto& c : cases) EXPECT_EQ(cat->T(c.locale, c.key).view(), c.want) << c.locale << " " << c.key;
  // A locale only the shop layer holds is not offered.
  EXPECT_EQ(cat->Available(), (std::vector<std::string>{"en", "fa", "pt", "tr"}));
  EXPECT_TRUE(cat->Has("only.shop"));
  EXPECT_TRUE(cat->Has("third.key"));
  EXPECT_FALSE(cat->Has("nowhere"));
  EXPECT_EQ(cat->Generation(), 2u);
}

TEST(I18nT, WithBaseTextsStartsWithoutTheOtherLayers) {
  auto cat = Load(kBase, "tr");
  cat->SetPluginLocales(PluginLocales{.FirstPartyFresh = {{"en", {{"fresh.key", "fresh"}}}}});
  cat->SetShopOverrides({{"en", {{"both", "shop en"}}}});
  auto again = cat->WithBaseTexts();
  EXPECT_EQ(again->fallback(), "tr");
  EXPECT_EQ(again->T("en", "both").view(), "both en");
  EXPECT_EQ(again->T("pt-BR", "greet").view(), "Merhaba %s");  // through the fallback
  EXPECT_FALSE(again->Has("fresh.key"));
  EXPECT_EQ(again->Generation(), 0u);
  // Layers set on the new catalogue stay there.
  again->SetShopOverrides({{"en", {{"only.en", "mine"}}}});
  EXPECT_EQ(again->T("en", "only.en").view(), "mine");
  EXPECT_EQ(cat->T("en", "only.en").view(), "English only");
  EXPECT_EQ(cat->T("en", "both").view(), "shop en");
}

TEST(I18nT, LookupTriesOnlyTheLocaleAndItsBase) {
  auto cat = Load(kBase, "tr");
  ASSERT_TRUE(cat->Lookup("pt-BR", "both"));
  EXPECT_EQ(cat->Lookup("pt-BR", "both")->view(), "both pt");
  EXPECT_FALSE(cat->Lookup("fa", "only.en"));
  EXPECT_FALSE(cat->Lookup("de", "both"));
}

TEST(I18nT, TextOutlivesTheLayerItCameFrom) {
  auto cat = Load(kBase);
  cat->SetShopOverrides({{"en", {{"both", std::string(200, 'x')}}}});
  Text held = cat->T("en", "both");
  cat->SetShopOverrides({});
  cat->SetShopOverrides({{"en", {{"both", std::string(200, 'y')}}}});
  EXPECT_EQ(held.view(), std::string(200, 'x'));
  std::string key = "a.key.that.is.long.enough.to.leave.small.string.storage";
  Text missing = cat->T("en", key);
  key.assign(key.size(), '!');
  EXPECT_EQ(missing.view(), "a.key.that.is.long.enough.to.leave.small.string.storage");
}

TEST(I18nT, ReadersSeeWholeLayersWhileTheyAreReplaced) {
  auto cat = Load(kBase);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // Hold the Text: its layer may be replaced (and freed) at any moment.
        Text held = cat->T("en", "both");
        std::string_view a = held.view();
        if (a != "both en" && a != "shop one" && a != "shop two") ++bad;
      }
    });
  }
  for (int i = 0; i < 500; ++i) cat->SetShopOverrides({{"en", {{"both", i % 2 ? "shop one" : "shop two"}}}});
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(I18nTM, FormatsInTheLocaleTheTextCameFrom) {
  auto cat = Load(kBase);
  EXPECT_EQ(cat->TM("en", "items_plural", {{"n", 1}}), "1 item");
  // Turkish falls back to the English text and gets English rules: "1.0" is "other".
  EXPECT_EQ(cat->TM("tr", "items_plural", {{"n", "1.0"}}), "1.0 items");
  // A Persian pattern that does not parse: the English pattern in English.
  EXPECT_EQ(cat->TM("fa", "broken_plural", {{"n", 1}}), "1 item");
  // A missing argument in both: the English text unformatted.
  EXPECT_EQ(cat->TM("fa", "broken_plural", {}), "{n, plural, one {# item} other {# items}}");
  EXPECT_EQ(cat->TM("en", "nowhere", {{"n", 1}}), "nowhere");
  // The number function applies to the plural's number.
  EXPECT_EQ(cat->TM("en", "items_plural", {{"n", 1200}}, [](std::string_view s) { return "[" + std::string(s) + "]"; }),
            "[1200] items");
}

TEST(I18nTM, WithoutEnglishTheUnformattedText) {
  auto cat = Load({{"en.json", "{}"}, {"fa.json", R"({"k": "{n, plural, one {x}"})"}});
  EXPECT_EQ(cat->TM("fa", "k", {{"n", 1}}), "{n, plural, one {x}");
}

TEST(I18nTf, ChecksPlaceholdersAgainstEnglish) {
  auto cat = Load(kBase);
  cat->SetShopOverrides({
      {"tr", {{"greet", "Merhaba %d"}}},        // placeholders differ from English: English is used
      {"pt", {{"greet", "Olá %s"}, {"only.pt", "%s e %s"}}},
      {"fa", {{"greet", "%s سلام"}}},
  });
  std::vector<msgfmt::Value> ann = {"Ann"};
  EXPECT_EQ(cat->Tf("tr", "greet", ann), "Hello Ann");
  EXPECT_EQ(cat->Tf("pt", "greet", ann), "Olá Ann");
  EXPECT_EQ(cat->Tf("fa", "greet", ann), "Ann سلام");
  // The arguments do not fit the English text either: the key.
  std::vector<msgfmt::Value> none;
  EXPECT_EQ(cat->Tf("en", "greet", none), "greet");
  // No English text: the translation alone decides.
  EXPECT_EQ(cat->Tf("pt", "only.pt", ann), "only.pt");
  std::vector<msgfmt::Value> two = {"a", "b"};
  EXPECT_EQ(cat->Tf("pt", "only.pt", two), "a e b");
  // A stored text with a directive that would crash a C formatter.
  cat->SetShopOverrides({{"en", {{"greet", "%s%n%s%s"}}}});
  EXPECT_EQ(cat->Tf("en", "greet", ann), "greet");
}

TEST(I18nPlugins, PlaceholdersMustMatchEnglish) {
  auto cat = Load(kBase);
  cat->SetPluginLocales(PluginLocales{
      .FirstPartyFresh = {{"de", {{"greet", "Hallo %d"}, {"both", "beide"}}}},
      .ThirdParty = {{"en", {{"plug.two", "%[1]s of %[2]d"}, {"plug.pct", "%d%% off"}}},
                     {"de", {{"plug.two", "%[2]d von %[1]s"}, {"plug.pct", "%d %% Rabatt"}, {"greet", "Hallo %s"}}},
                     {"fr", {{"plug.pct", "%s de remise"}}}},
  });
  EXPECT_EQ(cat->T("de", "greet").view(), "Hallo %s");  // the fresh %d text was dropped
  EXPECT_EQ(cat->T("de", "both").view(), "beide");
  EXPECT_EQ(cat->T("de", "plug.two").view(), "%[2]d von %[1]s");  // indexed, other order: kept
  EXPECT_EQ(cat->T("de", "plug.pct").view(), "%d %% Rabatt");     // "%%" does not count
  EXPECT_EQ(cat->T("fr", "plug.pct").view(), "%d%% off");         // %s for %d: dropped, English shows
  // French lost its only text, so it is not offered.
  EXPECT_EQ(cat->Available(), (std::vector<std::string>{"de", "en", "fa", "pt", "tr"}));

  cat->SetOverlays({{"fr", {{"x", "y"}}}});
  EXPECT_EQ(cat->T("de", "both").view(), "both en");  // both first-party layers are empty now
  EXPECT_EQ(cat->T("fr", "x").view(), "y");
  EXPECT_EQ(cat->Generation(), 2u);
}

TEST(I18nPlugins, SamePlaceholders) {
  EXPECT_TRUE(SamePlaceholders("%s then %d", "%d puis %s"));
  EXPECT_TRUE(SamePlaceholders("100%% of %s", "%s"));
  EXPECT_TRUE(SamePlaceholders("%-5.2f", "x %-5.2f"));
  EXPECT_FALSE(SamePlaceholders("%s", "%s %s"));
  EXPECT_FALSE(SamePlaceholders("%s", "%v"));
  EXPECT_TRUE(SamePlaceholders("{count} items", "{n} Stück"));  // named arguments are not compared
}

TEST(I18nEntries, ValuesSourcesAndReferences) {
  auto cat = Load(kBase, "tr");
  cat->SetShopOverrides({{"pt", {{"both", "shop pt"}}}});
  cat->SetOverlays({{"pt", {{"plug.only", "plug pt"}}}});
  auto entries = cat->Entries("pt-BR");
  std::vector<std::string> keys;
  for (const auto& e : entries) keys.push_back(e.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"both", "broken_plural", "greet", "items_plural", "only.en", "plug.only"}));
  auto find = [&](std::string_view k) {
    return *std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.Key == k; });
  };
  EXPECT_EQ(find("both").Value, "shop pt");
  EXPECT_EQ(find("both").Source, "shop");
  EXPECT_EQ(find("both").Reference, "both tr");  // the fallback locale's text
  EXPECT_EQ(find("plug.only").Source, "plugin");
  EXPECT_EQ(find("only.en").Value, "");
  EXPECT_EQ(find("only.en").Source, "");
  EXPECT_EQ(find("only.en").Reference, "English only");  // Turkish lacks it: English
}

// The catalogues built into the program.
TEST(EmbeddedCatalogues, LoadAndKeepTheirPlaceholders) {
  // Read, not mapped: every file decodes when the catalogue is made, so a
  // language the till decodes only on its first use cannot fail then.
  auto embedded = EmbeddedFS("locales");
  auto decoded = NewI18nFS(ReadOnlyFS(*embedded), "en");
  ASSERT_TRUE(decoded) << decoded.error().message();
  auto cat = NewI18nFS(*embedded, "en");
  ASSERT_TRUE(cat) << cat.error().message();
  EXPECT_EQ((*cat)->Available(), (std::vector<std::string>{"ar", "en", "fa", "tr"}));
  EXPECT_TRUE((*cat)->Lookup("en", "common.error.server"));
  for (const auto& locale : (*cat)->Available()) {
    for (const auto& e : (*cat)->Entries(locale)) {
      if (e.Source.empty()) continue;
      EXPECT_TRUE(SamePlaceholders(e.Value, (*cat)->T("en", e.Key))) << locale << " " << e.Key;
      if (e.Key.ends_with("_plural")) {
        EXPECT_TRUE(msgfmt::Parse(e.Value)) << locale << " " << e.Key;
      }
    }
  }
}

}  // namespace
}  // namespace cv::config
