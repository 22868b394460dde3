// The start-up failure page: the language it is written in, the texts with
// their fallbacks, and a page whose every field is escaped.
#include "desktop/startup_failure.h"

#include <gtest/gtest.h>

#include <map>

namespace cv::desktop {
namespace {

// The returned function owns the files, so it stays usable after the argument is gone. A name not
// in the map gives no value, which is how a missing catalogue looks to the code under test.
Catalogues fakeCatalogues(std::map<std::string, std::string> files) {
  return [files = std::move(files)](std::string_view name) -> std::optional<std::string> {
    auto it = files.find(std::string(name));
    if (it == files.end()) return std::nullopt;
    return it->second;
  };
}

// Each case gives the environment and the platform's language, and names the code expected from
// them. Further checks cover the cutting of a locale and the choice of a language that has a
// catalogue.
TEST(ShellLanguage, FromTheEnvironmentThenThePlatform) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* platform;
    const char* lang;
  };
  const Case cases[] = {
      {"LANG alone", {{"LANG", "tr_TR.UTF-8"}}, "", "tr"},
      {"LC_ALL C is skipped", {{"LC_ALL", "C"}, {"LANG", "fa_IR.UTF-8"}}, "", "fa"},
      {"LC_ALL before LC_MESSAGES before LANG", {{"LC_ALL", "ar_EG"}, {"LC_MESSAGES", "tr"}, {"LANG", "fa"}}, "",
       "ar"},
      {"LC_MESSAGES before LANG", {{"LC_MESSAGES", "tr@euro"}, {"LANG", "fa"}}, "", "tr"},
      {"POSIX and blanks are skipped", {{"LC_ALL", " POSIX "}, {"LC_MESSAGES", "  "}}, "fa-IR", "fa"},
      {"nothing set: the platform's", {}, "de-DE", "de"},
      {"nothing at all: English", {{"LANG", "C.UTF-8"}}, "", "en"},
  };
  for (const Case& c : cases) {
    auto env = [&](std::string_view n) {
      // A variable the case does not list reads as empty text, which shellLang passes over like a
      // blank one.
      auto it = c.env.find(std::string(n));
      return it == c.env.end() ? std::string() : it->second;
    };
    EXPECT_EQ(shellLang(env, c.platform), c.lang) << c.name;
  }
  // Covers trimming, lower-casing and the cut at "-" in one value.
  EXPECT_EQ(primarySubtag(" EN-gb "), "en");
  EXPECT_EQ(primarySubtag("c"), "");

  // "abcdefghi.json" exists here, so its refusal below comes from the length limit and not from a
  // missing file.
  auto cats = fakeCatalogues({{"en.json", "{}"}, {"fa.json", "{}"}, {"abcdefghi.json", "{}"}});
  EXPECT_EQ(availableShellLang(cats, "fa"), "fa");
  EXPECT_EQ(availableShellLang(cats, "de"), "en") << "no catalogue";
  EXPECT_EQ(availableShellLang(cats, "abcdefghi"), "en") << "a 9-letter code";
  EXPECT_EQ(availableShellLang(cats, "../en"), "en");
}

// The Turkish table has a text for "a" and an empty one for "b", and the English "c" is empty as
// well. So "a", "b" and "c" each stop at a different step of the fallback, and "d" is in no table
// at all.
TEST(ShellTranslator, OwnTextThenEnglishThenTheKey) {
  auto cats = fakeCatalogues({
      {"en.json", R"({"a": "A", "b": "B", "c": ""})"},
      {"tr.json", R"({"a": "Ä", "b": ""})"},
      {"fa.json", R"({"a": ["not", "a", "text"]})"},
  });
  auto tr = loadShellTranslator(cats, "tr");
  EXPECT_EQ(tr("a"), "Ä");
  EXPECT_EQ(tr("b"), "B") << "an empty translation falls back";
  EXPECT_EQ(tr("c"), "c") << "empty everywhere: the key";
  EXPECT_EQ(tr("d"), "d");
  // The value of "a" in fa.json is an array, so that whole table is dropped and the English "A"
  // answers.
  EXPECT_EQ(loadShellTranslator(cats, "fa")("a"), "A") << "a catalogue that is not a flat table of texts is empty";
  EXPECT_EQ(loadShellTranslator(cats, "de")("a"), "A");
  EXPECT_TRUE(readLocaleJSON(cats, "xx.json").empty());
}

// Uses the program's embedded catalogues, so it checks the real texts as well as the template.
TEST(StartupFailurePage, EscapedLocalisedAndDirected) {
  auto cats = embeddedCatalogues();
  for (const char* lang : {"en", "ar", "fa", "tr"}) {
    auto t = loadShellTranslator(cats, lang);
    for (const char* key : {"desktop.startup_failed.title", "desktop.startup_failed.body",
                            "desktop.startup_failed.step_retry", "desktop.startup_failed.step_reinstall",
                            "desktop.startup_failed.logs", "desktop.startup_failed.detail"}) {
      // The translator answers the key itself when it finds no text, so a different answer shows
      // that a text was found, in the language's own table or in the English one.
      EXPECT_NE(t(key), key) << lang << " has " << key;
    }
  }
  // The reason carries a tag and an ampersand, so the checks below can see both escaped in the
  // detail line and no raw script tag anywhere in the page.
  auto en = startupFailurePage(loadShellTranslator(cats, "en"), "en", "/home/till/data/logs",
                               "exit status 1 <script>&");
  EXPECT_NE(en.find("<html lang=\"en\" dir=\"ltr\">"), std::string::npos);
  EXPECT_NE(en.find("<title>Corvane could not start</title>"), std::string::npos);
  EXPECT_NE(en.find("<h1>Corvane could not start</h1>"), std::string::npos);
  EXPECT_NE(en.find("<pre><code>/home/till/data/logs</code></pre>"), std::string::npos);
  EXPECT_NE(en.find("Technical detail: <bdi>exit status 1 &lt;script&gt;&amp;</bdi>"), std::string::npos);
  EXPECT_EQ(en.find("<script>"), std::string::npos);

  // The angle brackets are in the folder this time, which tests the escaping inside the pre block,
  // and the empty reason tests the conditional paragraph.
  auto fa = startupFailurePage(loadShellTranslator(cats, "fa"), "fa", "/data/<x>", "");
  EXPECT_NE(fa.find("<html lang=\"fa\" dir=\"rtl\">"), std::string::npos);
  EXPECT_NE(fa.find("<pre><code>/data/&lt;x&gt;</code></pre>"), std::string::npos);
  // The search is for the class attribute because the style sheet mentions ".detail" on every
  // page.
  EXPECT_EQ(fa.find("class=\"detail\""), std::string::npos) << "no reason: no detail line";
  EXPECT_NE(startupFailurePage(loadShellTranslator(cats, "ar"), "ar", "/d", "").find("dir=\"rtl\""),
            std::string::npos);
}

}  // namespace
}  // namespace cv::desktop
