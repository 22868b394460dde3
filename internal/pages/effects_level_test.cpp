// The effects level: detection stored once per host, the operator's choice
// winning, and the route that changes it.
#include "internal/pages/effects_level.h"

#include "internal/dbtest/log_capture.h"
#include "internal/render/shell.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/settings/store.h"

namespace cv::pages {
namespace {

// Fixture whose machine is the signals_ member: the hook set in SetUp reads it at each call, so a
// test changes the host by writing a field between two calls.
class EffectsLevelTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    SetEffectsSignalsForTest([this] { return signals_; });
  }
  void TearDown() override {
    // The hook's lambda holds this fixture's address, so it has to go before the fixture does;
    // left in place it would dangle into the next test.
    SetEffectsSignalsForTest(nullptr);
    render::ResetShellValuesForTest();
    PagesTest::TearDown();
  }
  // A failed read and a key that was never stored both give "<absent>", so a test can compare the
  // result with one plain string.
  std::string Stored(std::string_view key) {
    auto v = deps_.Settings->Get(ctx_, key);
    return v && *v ? **v : "<absent>";
  }
  // 16 << 30 bytes is 16 GiB, which the stored reason and fingerprint show as "ram=16g".
  fxlevel::Signals signals_{.Cores = 8, .MemTotal = uint64_t{16} << 30, .OS = "windows", .Arch = "amd64"};
};

TEST_F(EffectsLevelTest, DetectsOncePerHostAndTheChoiceWins) {
  dbtest::LogCapture log;
  EXPECT_EQ(resolveEffectsLevel(ctx_, *deps_.Settings), "full");
  EXPECT_EQ(Stored("display.effects_detected"), "full");
  EXPECT_EQ(Stored("display.effects_reason"), "cores=8,ram=16g");
  EXPECT_EQ(Stored("display.effects_fingerprint"), "cores=8|ram=16g|model=-|windows/amd64|engine=-");
  EXPECT_EQ(resolveEffectsLevel(ctx_, *deps_.Settings), "full");
  // The log covers both calls above, so a count of one proves that the second call used the stored
  // result.
  EXPECT_EQ(log.Matching("effects level: host detection full (cores=8,ram=16g)").size(), 1u) << "no second detection";

  // Only the core count differs, so the stored fingerprint (cores=8) no longer fits the host and
  // the level is detected afresh.
  signals_.Cores = 2;  // the machine changed
  EXPECT_EQ(resolveEffectsLevel(ctx_, *deps_.Settings), "light");
  EXPECT_EQ(log.Matching("effects level: host detection light (cores=2,ram=16g)").size(), 1u);

  ASSERT_TRUE(deps_.Settings->Set(ctx_, "display.effects_level", "balanced"));
  EXPECT_EQ(resolveEffectsLevel(ctx_, *deps_.Settings), "balanced");
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "display.effects_level", "sparkly"));
  EXPECT_EQ(resolveEffectsLevel(ctx_, *deps_.Settings), "light") << "an invalid choice counts as auto";
  // The fingerprint still fits the host here, so only a check of the stored level itself can bring
  // on the new detection.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "display.effects_detected", "mauve"));
  EXPECT_EQ(resolveEffectsLevel(ctx_, *deps_.Settings), "light");
  EXPECT_EQ(Stored("display.effects_detected"), "light") << "a damaged detection is made again";
}

TEST_F(EffectsLevelTest, TheRouteStoresValidLevelsAndPublishesThem) {
  registerEffectsLevel(router_, deps_);
  Serve();
  // The spaces around "light" show that the route trims the level before it checks and stores it.
  auto ok = PostForm("/api/settings/effects-level", cashier_token_, {{"level", "  light "}}, {"Origin: " + Origin()});
  EXPECT_EQ(ok.status, 204);
  EXPECT_EQ(ok.body, "");
  EXPECT_EQ(Stored("display.effects_level"), "light");
  EXPECT_EQ(render::effectsLevelVal(), "light");
  // An unknown word, an empty value and a wrong case: "Full" is refused because the match is
  // case-sensitive.
  for (const char* bad : {"sparkly", "", "Full"}) {
    auto res = PostForm("/api/settings/effects-level", cashier_token_, {{"level", bad}});
    EXPECT_EQ(res.status, 400) << bad;
    EXPECT_EQ(res.body, "level must be auto, full, balanced or light\n");
  }
  EXPECT_EQ(Stored("display.effects_level"), "light");
  EXPECT_EQ(PostForm("/api/settings/effects-level", "", {{"level", "full"}}).status, 401);
  EXPECT_GE(PostForm("/api/settings/effects-level", cashier_token_, {{"level", "full"}},
                     {"Sec-Fetch-Site: cross-site"})
                .status,
            400);
  EXPECT_EQ(Stored("display.effects_level"), "light") << "a cross-site post changes nothing";
  // Only writes fail from here on; the stored level can still be read back below.
  FillTheDiskFor("settings");
  auto full = PostForm("/api/settings/effects-level", cashier_token_, {{"level", "full"}});
  EXPECT_EQ(full.status, 507);
  EXPECT_NE(full.body.find("its storage isn't working right now"), std::string::npos) << full.body;
  EXPECT_EQ(Stored("display.effects_level"), "light") << "nothing is stored";
}

TEST(EffectsLevelView, ReadsTheStoredSettings) {
  // Built from a plain map, with no database. Of the three reason parts "ram=x" has no number and
  // is dropped, which leaves pi and cores=4.
  effectsLevelView v = effectsLevelViewFrom(
      {{"display.effects_level", "bogus"}, {"display.effects_detected", "light"},
       {"display.effects_reason", "pi,cores=4,ram=x"}});
  EXPECT_EQ(v.Level, "auto");
  EXPECT_EQ(v.Detected, "light");
  ASSERT_EQ(v.ReasonParts.size(), 2u);
  EXPECT_EQ(v.ReasonParts[0].Key, "settings.display.effects_reason_pi");
  EXPECT_EQ(v.ReasonParts[1].Key, "settings.display.effects_reason_cores");
  EXPECT_EQ(v.ReasonParts[1].Arg, 4);
}

}  // namespace
}  // namespace cv::pages
