// Themes over the real router: built-in stylesheets and overrides in the data
// folder, a plug-in theme from a fake plug-in store, every refused name, and
// the poll that carries the request's theme.
#include "internal/pages/themes.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/identity/user_display_repo.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/paths/paths.h"
#include "tests/support/files.h"
#include "tests/support/eventually.h"

namespace cv::pages {
namespace {

namespace fs = std::filesystem;
using testsupport::WriteTextFile;

// Runs each case against a served router with both theme routes, a temporary data folder and a
// store whose rows the case can change at any time.
class ThemesTest : public testing::PagesTest {
 protected:
  // The plug-in store's theme entries as the case sets them.
  struct rowsOf final : PluginThemeSource {
    // Keeps a reference to the fixture's rows instead of a copy, so a case may change them after
    // the server has started and the next listing shows it.
    explicit rowsOf(const std::vector<PluginThemeRow>& rows) : rows(rows) {}
    Result<std::vector<PluginThemeRow>> List(const Context&) const override { return rows; }
    const std::vector<PluginThemeRow>& rows;
  };
  void SetUp() override {
    PagesTest::SetUp();
    // The data folder is a process-wide setting, so the earlier value is kept for TearDown to put
    // back.
    previous_data_ = paths::DataDir();
    // Must come before registerThemes, which opens the theme folders when it is called.
    paths::SetDataDir(data_.path());
    WriteTextFile(data_ / "public/themes/ocean.css", ":root{--accent:#036}");
    WriteTextFile(data_ / "public/themes/dark.css", "/* the shop's dark */");
    // Plug-in files lie under the plug-in's id and version, the same two parts that the rows
    // carry.
    WriteTextFile(data_ / "plugins/acme/1.0.0/theme.css", "/* midnight */");
    // This file and the next mark the border: seen from plugins/acme/1.0.0, two folders up is
    // still the plug-ins folder and three up is the data folder.
    WriteTextFile(data_ / "plugins/other.css", "/* two up, still inside */");
    WriteTextFile(data_ / "outside.css", "/* three up */");
    // The link's own path lies inside the plug-ins folder and only its target is outside, so
    // comparing the written path alone would let it through.
    fs::create_symlink(data_ / "outside.css", data_ / "plugins/acme/1.0.0/link.css");
    deps_.PluginThemes = std::make_shared<rowsOf>(rows_);
    registerThemes(router_, deps_);
    registerThemeSync(router_, deps_);
    Serve();
  }
  void TearDown() override {
    paths::SetDataDir(previous_data_);
    PagesTest::TearDown();
  }
  // Replaces all rows with a single one whose label is empty, so the key "midnight" stands in as
  // its label. Going through the JSON library keeps the configuration valid whatever the path
  // contains.
  void PluginCSS(std::string css) {
    rows_ = {{"acme", "1.0.0", "midnight", "", nlohmann::json{{"css", css}}.dump()}};
  }

  testsupport::TempDir data_{"themes"};
  std::string previous_data_;
  std::vector<PluginThemeRow> rows_;
};

TEST_F(ThemesTest, ListsBuiltInAndPluginThemes) {
  PluginCSS("theme.css");
  auto themes = availableThemes(ctx_, deps_);
  std::vector<std::string> keys;
  for (const auto& t : themes) keys.push_back(t.Key + "/" + t.Label + "/" + t.Source);
  // "ocean" exists only in the data folder and still counts as built-in. "midnight" comes last
  // although it sorts before "ocean", because plug-in themes follow the sorted ones, and its label
  // keeps its small letter because only file names are capitalised.
  EXPECT_EQ(keys, (std::vector<std::string>{"amber/Amber/built-in", "dark/Dark/built-in", "fresh/Fresh/built-in",
                                            "monarch/Monarch/built-in", "monochrome/Monochrome/built-in",
                                            "ocean/Ocean/built-in", "slate/Slate/built-in",
                                            "midnight/midnight/acme"}));
  EXPECT_TRUE(themeAvailable(ctx_, deps_, "midnight"));
  EXPECT_FALSE(themeAvailable(ctx_, deps_, "sunset"));

  // A plug-in theme of a key already taken is not offered a second time:
  // the stylesheet served under that key is the first one's.
  rows_.push_back({"beta", "2.0.0", "ocean", "Beta ocean", nlohmann::json{{"css", "ocean.css"}}.dump()});
  // Shares its key with the acme row, which stands earlier in the list and therefore wins.
  rows_.push_back({"gamma", "1.0.0", "midnight", "Gamma night", nlohmann::json{{"css", "night.css"}}.dump()});
  keys.clear();
  for (const auto& t : availableThemes(ctx_, deps_)) keys.push_back(t.Key + "/" + t.Source);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "ocean/built-in"), 1);
  EXPECT_EQ(std::count_if(keys.begin(), keys.end(), [](const std::string& k) { return k.starts_with("ocean/"); }), 1);
  EXPECT_EQ(std::count_if(keys.begin(), keys.end(), [](const std::string& k) { return k.starts_with("midnight/"); }),
            1);
  // With the beta and gamma rows both dropped, acme's theme is again the last entry.
  EXPECT_EQ(keys.back(), "midnight/acme");
}

TEST_F(ThemesTest, ServesStylesheetsAndRefusesEveryOtherName) {
  // The cases share one server and run in order. Rows set by one case stay until a later setup
  // replaces them, so the cases without a setup come first, while the store is still empty.
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::string target;
    int status;
    std::string cache;
    std::string body_has;
  } cases[] = {
      {"built in", {}, "/themes/amber.css", 200, "no-cache", "Amber"},
      {"versioned", {}, "/themes/amber.css?v=7", 200, "public, max-age=31536000, immutable", "Amber"},
      {"the data folder's replaces the built-in", {}, "/themes/dark.css", 200, "no-cache", "the shop's dark"},
      {"one only in the data folder", {}, "/themes/ocean.css", 200, "no-cache", "--accent"},
      {"without .css", {}, "/themes/dark", 404, "no-cache", ""},
      {"only .css", {}, "/themes/.css", 404, "no-cache", ""},
      {"an encoded backslash", {}, "/themes/..%5Cdark.css", 404, "no-cache", ""},
      {"dots", {}, "/themes/..dark.css", 404, "no-cache", ""},
      {"a plug-in theme", [this] { PluginCSS("theme.css"); }, "/themes/midnight.css?v=1", 200, "no-cache",
       "midnight"},
      {"two folders up stays inside", [this] { PluginCSS("../../other.css"); }, "/themes/midnight.css", 200,
       "no-cache", "still inside"},
      {"three folders up climbs out", [this] { PluginCSS("../../../outside.css"); }, "/themes/midnight.css", 404,
       "no-cache", ""},
      {"a link out of the plug-ins folder", [this] { PluginCSS("link.css"); }, "/themes/midnight.css", 404,
       "no-cache", ""},
      {"a broken configuration", [this] { rows_ = {{"acme", "1.0.0", "midnight", "", "{"}}; },
       "/themes/midnight.css", 404, "no-cache", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty function means the case needs no preparation; calling it would throw.
    if (c.setup) c.setup();
    // The empty token sends the request without a session, which the stylesheet route must accept.
    auto res = Get(c.target, "");
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.Header("Cache-Control"), c.cache);
    if (c.status == 200) {
      EXPECT_EQ(res.Header("Content-Type"), "text/css; charset=utf-8");
    }
    if (c.status == 404) {
      // Each refusal has the same body, so the answer does not tell a bad name from a missing file
      // or a path that leads outside.
      EXPECT_EQ(res.body, "404 page not found\n");
    }
    if (!c.body_has.empty()) {
      EXPECT_NE(res.body.find(c.body_has), std::string::npos) << res.body;
    }
    // Checked for every case, whatever its status: this text stands only in the file outside the
    // plug-ins folder.
    EXPECT_EQ(res.body.find("three up"), std::string::npos);
  }
}

TEST_F(ThemesTest, StylesheetsFollowTheDataFolderWhileTheTillRuns) {
  // Gone from the folder: never served again, though the index still names it.
  fs::remove(data_ / "public/themes/ocean.css");
  EXPECT_EQ(Get("/themes/ocean.css", "").status, 404);
  fs::remove(data_ / "public/themes/dark.css");
  // With the override gone, the same address must fall through to the stylesheet beneath it.
  auto built_in = Get("/themes/dark.css", "");
  EXPECT_EQ(built_in.status, 200);
  EXPECT_EQ(built_in.body.find("the shop's dark"), std::string::npos) << "the built-in one again";

  // Dropped in: offered once the folders have been looked at again.
  WriteTextFile(data_ / "public/themes/forest.css", ":root{--accent:#064}");
  // Declared outside the lambda so that a failure can print the last status seen.
  int status = 0;
  // The route answers from an index, so a new file may give 404 for a while; the check repeats
  // until the index has caught up.
  EXPECT_TRUE(testsupport::Eventually([&] { return (status = Get("/themes/forest.css", "").status) == 200; }))
      << status;
}

TEST_F(ThemesTest, ThePollCarriesTheRequestsThemeEscaped) {
  deps_.SetState([] {
    RuntimeState s;
    s.Theme = "slate";
    return s;
  }());
  // Unlike the stylesheets, the poll is not public: without a session it answers with a redirect.
  EXPECT_EQ(Get("/ui/theme-sync", "").status, 303) << "it needs a session";
  auto shop = Get("/ui/theme-sync", admin_token_);
  EXPECT_EQ(shop.status, 200);
  // Compared as a whole because the attributes matter as much as the theme: losing the trigger or
  // the out-of-band mark would stop the poll in open pages.
  EXPECT_EQ(shop.body,
            R"(<div id="theme-sync-poll" hx-swap-oob="true" hx-get="/ui/theme-sync" hx-trigger="every 30s" )"
            R"(hx-swap="none" data-theme="slate"></div>)");
  // A personal theme that no longer exists falls back to the shop's.
  identity::UserDisplayRepo personal;
  ASSERT_TRUE(personal.Set(ctx_, fx_->db(), admin_, "theme", "gone"));
  EXPECT_NE(Get("/ui/theme-sync", admin_token_).body.find(R"(data-theme="slate")"), std::string::npos);
  // A theme that exists only in the data folder is a valid personal choice and goes before the
  // shop's "slate".
  ASSERT_TRUE(personal.Set(ctx_, fx_->db(), admin_, "theme", "ocean"));
  EXPECT_NE(Get("/ui/theme-sync", admin_token_).body.find(R"(data-theme="ocean")"), std::string::npos);
  // Whatever the shop's stored theme holds, the attribute escapes it.
  deps_.UpdateState([](RuntimeState& s) { s.Theme = R"(x" onload="y)"; });
  // The personal choice must be one that does not exist again, or "ocean" would hide the shop's
  // value under test.
  ASSERT_TRUE(personal.Set(ctx_, fx_->db(), admin_, "theme", "gone"));
  // Both quotation marks come out as &#34;, so the text stays one attribute value and no onload
  // attribute arises.
  EXPECT_NE(Get("/ui/theme-sync", admin_token_).body.find(R"(data-theme="x&#34; onload=&#34;y")"),
            std::string::npos);
}

}  // namespace
}  // namespace cv::pages
