/*
 * Checks the process-wide render settings, the shell signature built from them, the versions given
 * to asset addresses, and the translate-mode markers. The settings are global state, so the base
 * fixture resets them around its tests, and a second fixture adds a temporary data folder with one
 * picture and points the process at it. The version tests turn on the clock: a version is kept for
 * one second, so some must fall inside a second and others wait for the next one. The
 * translate-mode tests use no fixture and remove the page rules they install themselves.
 */
#include "internal/render/shell.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "internal/render/fake_page_rules_test.h"
#include "internal/render/translate_mode.h"
#include "internal/paths/paths.h"
#include "platform/http/request.h"

namespace cv::render {
namespace {

// Resets on both sides of a test, because the values are global: a value or page rule left behind
// would change what the next test reads.
class Shell : public ::testing::Test {
 protected:
  void SetUp() override { ResetShellValuesForTest(); }
  void TearDown() override {
    ResetShellValuesForTest();
    UsePageRules(nullptr);
  }
};

TEST_F(Shell, DisplayValuesFallBackAndRefuseUnknownWords) {
  EXPECT_EQ(uiScaleCSS(), "1");
  EXPECT_EQ(uiScalePx(), "16");
  // The pixel value is 16 times the scale, without trailing zeros: 1.25 gives 20 and 0.9 gives
  // 14.4.
  InitUIScale(1.25);
  EXPECT_EQ(uiScaleCSS(), "1.25");
  EXPECT_EQ(uiScalePx(), "20");
  InitUIScale(0.9);
  EXPECT_EQ(uiScaleCSS(), "0.9");
  EXPECT_EQ(uiScalePx(), "14.4");

  EXPECT_EQ(oskModeVal(), "auto");
  InitOSKMode("off");
  EXPECT_EQ(oskModeVal(), "off");
  // An unknown word brings back the default "auto"; it does not keep the "off" set just before.
  InitOSKMode("sometimes");
  EXPECT_EQ(oskModeVal(), "auto");
  InitEffectsLevel("balanced");
  EXPECT_EQ(effectsLevelVal(), "balanced");
  InitEffectsLevel("extreme");
  EXPECT_EQ(effectsLevelVal(), "full");
  InitOrderTypePromptMode("off");
  EXPECT_TRUE(OrderTypeOff());
  InitOrderTypePromptMode("later");
  EXPECT_EQ(orderTypePromptModeVal(), "top");
  // Minutes go in and seconds come out, so 3 becomes 180; a negative number becomes 0.
  InitIdleLock(3);
  EXPECT_EQ(CurrentIdleLockSeconds(), 180);
  InitIdleLock(-5);
  EXPECT_EQ(CurrentIdleLockSeconds(), 0);
  // Sixty times this value does not fit in int64_t, so the result must stop at the maximum and not
  // wrap round.
  InitIdleLock(INT64_MAX);
  EXPECT_EQ(CurrentIdleLockSeconds(), INT64_MAX);
}

TEST_F(Shell, ShellNavigationNeedsBothHeaders) {
  struct Case {
    std::string boosted, shell_nav;
    bool want;
  };
  // Letter case is ignored in HX-Boosted, while CV-Shell-Nav must be exactly "1". An empty string
  // here means that the header is not sent at all.
  const Case cases[] = {
      {"true", "1", true}, {"TRUE", "1", true}, {"true", "", false}, {"true", "true", false}, {"", "1", false},
  };
  for (const auto& c : cases) {
    auto r = *http::Request::New("GET", "/");
    if (!c.boosted.empty()) r->header().Set("HX-Boosted", c.boosted);
    if (!c.shell_nav.empty()) r->header().Set("CV-Shell-Nav", c.shell_nav);
    EXPECT_EQ(IsBoosted(*r), c.want) << c.boosted << " " << c.shell_nav;
  }
}

TEST_F(Shell, SignatureChangesExactlyWithWhatTheShellDependsOn) {
  std::string base = ShellSignature("en", "");
  EXPECT_TRUE(std::regex_match(base, std::regex("[0-9a-f]{16}"))) << base;
  EXPECT_EQ(ShellSignature("en", ""), base);
  // An empty second argument and "default" are the same choice, and the language is compared
  // without regard to case, so neither may give a new signature.
  EXPECT_EQ(ShellSignature("en", "default"), base);
  EXPECT_EQ(ShellSignature("EN", ""), base);
  EXPECT_NE(ShellSignature("fa", ""), base);
  EXPECT_NE(ShellSignature("en", "dark"), base);

  // Measures one change alone against base: the reset before it drops earlier changes, and the
  // comparison is stored before the second reset because the signature is taken from the live
  // values.
  auto changed = [&](auto change) {
    ResetShellValuesForTest();
    change();
    bool differs = ShellSignature("en", "") != base;
    ResetShellValuesForTest();
    return differs;
  };
  EXPECT_TRUE(changed([] { InitUIScale(1.25); }));
  EXPECT_TRUE(changed([] { InitOSKMode("on"); }));
  EXPECT_TRUE(changed([] { InitEffectsLevel("light"); }));
  EXPECT_TRUE(changed([] { InitIdleLock(5); }));
  // These two settings stay out of the signature: changing them must not make it differ.
  EXPECT_FALSE(changed([] { InitKiosk(true); }));
  EXPECT_FALSE(changed([] { InitOrderTypePromptMode("off"); }));
  // An asset that changes on disk (after an update, or a restart) changes it too.
  EXPECT_TRUE(changed([] {
    SetAssetVersionFuncForTest([](std::string_view p) { return p == "public/app.js" ? "2" : "1"; });
  }));
}

class AssetFiles : public Shell {
 protected:
  void SetUp() override {
    Shell::SetUp();
    // The process id in the name keeps test programs that run at the same time out of each other's
    // folder.
    dir_ = std::filesystem::temp_directory_path() / ("cv-assets-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "public/assets");
    // Ten bytes, a size the version test below counts on. The unnamed stream closes at the end of
    // the statement, so the file is complete before anything reads it.
    std::ofstream(dir_ / "public/assets/tea.png") << "0123456789";
    paths::SetDataDir(dir_.string());
  }
  void TearDown() override {
    // The data folder setting is cleared before the files go, so that the process does not point
    // at a removed folder.
    paths::SetDataDir("");
    std::filesystem::remove_all(dir_);
    Shell::TearDown();
  }
  std::filesystem::path dir_;
};

// The versions' stamp, read before and after: whether both reads fell in
// one second of the versions.
bool sameSecond(const AssetVersionsStamp& before) { return assetVersionsStamp().second == before.second; }

// Waits until the versions' second moves on from before's.
void nextSecond(const AssetVersionsStamp& before) {
  while (sameSecond(before)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// A version one thread read is the next thread's within the second: a
// loop's first page after the start finds what the start's drawing read.
TEST_F(AssetFiles, AVersionReadOnOneThreadServesAnother) {
  const auto path = dir_ / "public/assets/tea.png";
  const std::filesystem::file_time_type then = std::filesystem::last_write_time(path);
  // A try that straddles a second reads the file again, as it should: tried
  // again within one.
  for (int attempt = 0;; ++attempt) {
    ASSERT_LT(attempt, 5) << "no two reads fell in one second";
    // Every try uses file times of its own: the first has then and 48 hours earlier, the second 96
    // and 144 hours earlier. A version kept from an earlier try can therefore not pass for this
    // one's.
    std::filesystem::last_write_time(path, then - std::chrono::hours(96 * attempt));
    const AssetVersionsStamp before = assetVersionsStamp();
    std::string first, second;
    // Joining at once fixes the order of the two reads and makes the string safe to look at from
    // this thread.
    std::thread([&] { first = assetVersion("public/assets/tea.png"); }).join();
    const AssetVersionsStamp read = assetVersionsStamp();
    std::filesystem::last_write_time(path, then - std::chrono::hours(96 * attempt + 48));
    std::thread([&] { second = assetVersion("public/assets/tea.png"); }).join();
    // Checked after both reads: if the second is still the one seen before them, both fell inside
    // it. Otherwise the answers prove nothing and the try is repeated.
    if (!sameSecond(before)) continue;
    EXPECT_EQ(second, first) << "the second thread looked at the file again";
    EXPECT_EQ(assetVersionsStamp(), read) << "and every answer is as it was";
    return;
  }
}

// The stamp a kept page stands on moves with everything a version's answer
// follows: a version read afresh that moved, the second it was read in, the
// data folder; a version read afresh that did not move leaves it.
TEST_F(AssetFiles, TheVersionsStampMovesWithWhatTheAnswersFollow) {
  const auto path = dir_ / "public/assets/tea.png";
  const std::string asset = "public/assets/tea.png";
  const int64_t first = assetVersionSeconds(asset);
  const AssetVersionsStamp read = assetVersionsStamp();
  std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) - std::chrono::hours(48));
  // Without this wait the version kept for the current second would be served again, and the new
  // file time would stay unseen.
  nextSecond(read);
  const AssetVersionsStamp next = assetVersionsStamp();
  EXPECT_NE(next, read) << "the second moved";
  EXPECT_EQ(next.changes, read.changes) << "nothing was read afresh yet";
  // The file was moved back by 48 hours, which is 172800 seconds.
  EXPECT_EQ(assetVersionSeconds(asset), first - 48 * 3600);
  EXPECT_NE(assetVersionsStamp().changes, next.changes) << "a version read afresh moved";

  const AssetVersionsStamp moved = assetVersionsStamp();
  nextSecond(moved);
  // Taken after the second has moved, so that only the read on the next line could alter the
  // count.
  const uint64_t changes = assetVersionsStamp().changes;
  EXPECT_EQ(assetVersionSeconds(asset), first - 48 * 3600);
  EXPECT_EQ(assetVersionsStamp().changes, changes) << "read afresh, the same version";

  const AssetVersionsStamp here = assetVersionsStamp();
  paths::SetDataDir((dir_ / "elsewhere").string());
  EXPECT_NE(assetVersionsStamp().data_dir, here.data_dir) << "another folder, before anything is read";
}

TEST_F(AssetFiles, VersionsComeFromTheFileOrTheProcessStart) {
  std::string start = std::to_string(processStart());
  std::string v = imgVersion("/public/assets/tea.png");
  EXPECT_TRUE(std::regex_match(v, std::regex(R"(/public/assets/tea\.png\?v=[0-9a-z]+-a)"))) << v;  // size 10 is "a"
  // With no file to ask, the version is the time the process started.
  EXPECT_EQ(imgVersion("/public/assets/gone.png"), "/public/assets/gone.png?v=" + start);
  // A path without the leading "/" and one outside "/public/" come back as they are, with no
  // version added.
  EXPECT_EQ(imgVersion("public/assets/tea.png"), "public/assets/tea.png");
  EXPECT_EQ(imgVersion("/themes/dark.css"), "/themes/dark.css");

  // The expected time comes from stat, in seconds since 1970, since the clock behind
  // std::filesystem's file times may count from another start.
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "public/assets/tea.png").c_str(), &st), 0);
  EXPECT_EQ(assetVersion("public/assets/tea.png"), std::to_string(st.st_mtim.tv_sec));
  EXPECT_EQ(assetVersion("public/app.css"), start);
  // A version kept for the second is the old folder's: a new folder asks again.
  paths::SetDataDir((dir_ / "elsewhere").string());
  EXPECT_EQ(assetVersion("public/assets/tea.png"), start);
  paths::SetDataDir(dir_.string());
  EXPECT_EQ(assetVersion("public/assets/tea.png"), std::to_string(st.st_mtim.tv_sec));

  EXPECT_TRUE(imgExists("/public/assets/tea.png"));
  EXPECT_TRUE(imgExists("/public/app.css"));  // built into the program
  EXPECT_FALSE(imgExists("public/app.css"));
  EXPECT_FALSE(imgExists("/public/assets/gone.png"));
  // A path that climbs out of the folder counts as absent, even where such a file exists on the
  // machine.
  EXPECT_FALSE(imgExists("/public/assets/../../../etc/passwd"));
}

TEST(TranslateMode, MarkersCarryTheKeyInTagCharacters) {
  EXPECT_EQ(MarkKey("a.b", "Hi"), "Hi\xf3\xa0\x80\x81\xf3\xa0\x81\xa1\xf3\xa0\x80\xae\xf3\xa0\x81\xa2\xf3\xa0\x81\xbf");
  EXPECT_EQ(MarkKey("", "Hi"), "Hi");
  // A tab is below 0x20 and the bytes of "é" are above 0x7E; one such byte drops the whole marker,
  // not just that character.
  EXPECT_EQ(MarkKey("a\tb", "Hi"), "Hi");
  EXPECT_EQ(MarkKey("caf\xc3\xa9", "Hi"), "Hi");
  // Two bytes of text, then an opening tag, one tag for "k" and a closing tag at four bytes each:
  // 14 in all.
  EXPECT_EQ(MarkKey("k", "Hi").size(), 2u + 4 * 3);
}

TEST(TranslateMode, TheLayerMarksTextsOnlyWhileOn) {
  tmpl::FuncMap funcs{
      {"T", tmpl::Func([](std::string_view key) { return std::string("text of ") + std::string(key); })},
      {"TM", tmpl::Func([](std::string_view key, std::span<const tmpl::Value>) { return std::string(key); })},
      {"shellsig", tmpl::Func([](const tmpl::Value&) { return std::string("abc"); })},
  };
  // Turns a failed call into a text that begins with "error: ", so that a comparison fails with
  // the reason in view.
  auto call = [](const tmpl::FuncMap& f, std::string_view name, std::vector<tmpl::Value> args) {
    auto v = f.at(std::string(name))(args);
    return v ? std::string(v->string_value()) : "error: " + v.error().message();
  };
  auto r = *http::Request::New("GET", "/");

  // Relies on no page rules being installed at this point, which is what makes the mode off.
  auto off = withTranslateMode(funcs, r.get());
  EXPECT_FALSE(off.at("translatemode")({})->bool_value());
  EXPECT_EQ(call(off, "T", {tmpl::Value("k")}), "text of k");
  EXPECT_EQ(call(off, "shellsig", {tmpl::Value("")}), "abc");

  testing::PageRulesWith([&](testing::FakePageRules& f) {
    f.translate_mode = [](const http::Request& req) { return req.path() == "/"; };
  });
  auto on = withTranslateMode(funcs, r.get());
  EXPECT_TRUE(on.at("translatemode")({})->bool_value());
  EXPECT_EQ(call(on, "T", {tmpl::Value("k")}), MarkKey("k", "text of k"));
  // Only the first argument becomes the marker's key; the others just pass through to the wrapped
  // function.
  EXPECT_EQ(call(on, "TM", {tmpl::Value("m"), tmpl::Value("n"), tmpl::Value(3)}), MarkKey("m", "m"));
  EXPECT_EQ(call(on, "shellsig", {tmpl::Value("")}), "abc|translate-mode");
  EXPECT_FALSE(withTranslateMode(funcs, nullptr).at("translatemode")({})->bool_value());
  // No fixture cleans up here, so the rules must be taken away by hand or later tests would run
  // with them.
  UsePageRules(nullptr);
}

}  // namespace
}  // namespace cv::render
