// The shared dependencies' operations: the main till's address and bearer, the
// plug-in reload that rebuilds the menu whatever the manager answers, the
// amendment rule, the held-sales generation and the state's change markers.
#include "internal/pages/fake_deps_parts_test.h"
#include "internal/pages/deps.h"
#include "internal/tilegrid/sell_screen_cache.h"

#include <set>
#include <thread>

#include "internal/pages/fake_plugins_test.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/pages/plugin_update_scheduler.h"
#include "internal/settings/store.h"
#include "internal/tasks/group.h"

namespace cv::pages {
namespace {

// Gives each test a real settings store over the fixture's database, so addresses and restored
// keys are written and read back as the code under test does it.
class DepsTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because the store below needs the fixture's database.
    PagesTest::SetUp();
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    deps_.BaseMenuItems = BaseMenu();
  }
};

// Both settings are trimmed before they are judged, so a value of blanks counts as missing.
TEST_F(DepsTest, SyncTargetNeedsAnAddressAndABearer) {
  struct Case {
    const char* url;
    const char* bearer;
    std::optional<std::pair<std::string, std::string>> want;
  } cases[] = {
      {" https://main.local:8080/ ", "tok", std::pair{"https://main.local:8080", "tok"}},
      {"https://main.local:8080", "   ", std::nullopt},
      {"   ", "tok", std::nullopt},
  };
  // Each case writes both settings, so nothing carries over from the case before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", c.url));
    ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.bearer", c.bearer));
    auto got = deps_.SyncTarget(ctx_);
    // An assertion, not an expectation: past it, got and want are either both set or both empty,
    // and want may be dereferenced.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(std::pair(got->url, got->bearer), *c.want);
    }
  }
  // Tabs are trimmed like spaces, and the address alone then reads as empty, which makes this a
  // till without a main till.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", " \t"));
  EXPECT_EQ(deps_.SyncPrimaryURL(ctx_), "");
}

// The manager answers with an error but still offers entries and amendments, so the test can tell
// whether the rebuild went ahead regardless.
TEST_F(DepsTest, AFailedReloadStillRebuildsTheMenuAndAnnounces) {
  auto pm = std::make_shared<testing::FakePlugins>();
  // Only the first entry may reach the menu: the second points at a "/settings/" route and the
  // third has no label.
  pm->menu = {{.PluginID = "acme", .Key = "loyalty", .Route = "/plugin/loyalty", .Label = "Loyalty"},
              {.PluginID = "acme", .Key = "shadow", .Route = "/settings/x", .Label = "Shadow"},
              {.PluginID = "acme", .Key = "nolabel", .Route = "/plugin/n", .Label = ""}};
  // Two amendments for the menu, one for the rail, and one whose slot no list takes.
  pm->amendments = {{.Slot = "menu", .Key = "loyalty", .Hide = true},
                    {.Slot = "menu", .Key = "reports"},
                    {.Slot = "rail", .Key = "orders"},
                    {.Slot = "elsewhere", .Key = "x"}};
  pm->reload_error = Error("manifest unreadable");
  deps_.Pm = pm;
  std::vector<std::string> announced;
  ::cv::pages::testing::FakeLinksOf(deps_).announce = [&](std::span<const std::string> t) { announced.assign(t.begin(), t.end()); };

  auto st = deps_.ReloadPlugins(ctx_, plugins_);
  // The reload's own error must come back unchanged, although the steps after it all ran.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "manifest unreadable");
  auto menu = deps_.MenuSnapshot();
  ASSERT_EQ(menu->size(), 9u) << "the eight core entries, then the one plug-in entry that may show";
  EXPECT_EQ(menu->front().Href, "/designer");
  EXPECT_EQ(menu->back(), (MenuItem{"/plugin/loyalty", "Loyalty", "", ""}));
  // No key is restored yet, so the hiding amendment for "loyalty" is still listed beside
  // "reports".
  EXPECT_EQ(deps_.MenuAmendmentsSnapshot()->size(), 2u);
  EXPECT_EQ(deps_.RailAmendmentsSnapshot()->size(), 1u);
  EXPECT_TRUE(deps_.ItemsAmendmentsSnapshot()->empty());
  EXPECT_EQ(announced, std::vector<std::string>{"plugins"});

  // The operator brought the hidden entry back: its hiding amendment goes.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "menu.restored_keys", R"(["loyalty"])"));
  // Holding the old list across the rebuild shows that the rebuild swaps the pointer and leaves
  // the vector alone: before keeps 2 entries while the new list has 1.
  auto before = deps_.MenuAmendmentsSnapshot();
  deps_.ReloadMenuAmendments(ctx_);
  ASSERT_EQ(deps_.MenuAmendmentsSnapshot()->size(), 1u);
  EXPECT_EQ(deps_.MenuAmendmentsSnapshot()->front().Key, "reports");
  EXPECT_EQ(before->size(), 2u) << "a list handed out is never changed";
  // An unreadable setting counts as no restored keys, so every hiding amendment would apply again.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "menu.restored_keys", "not json"));
  EXPECT_TRUE(RestoredMenuKeys(ctx_, deps_.Settings.get()).empty());
  // Keys are written in sorted order, so the same set gives the same text whatever order it was
  // given in.
  EXPECT_EQ(*EncodeRestoredMenuKeys({"b", "a"}), R"(["a","b"])");
  EXPECT_EQ(*EncodeRestoredMenuKeys({}), "[]");
}

// The generation starts at 0. A list naming "held_sales" twice moves it to 1, and a list without
// that name leaves it there.
TEST_F(DepsTest, HeldSalesMoveTheGenerationOncePerCall) {
  std::vector<std::string> tables = {"held_sales", "held_sales", "tables"};
  deps_.NudgeLink(tables);
  EXPECT_EQ(deps_.HeldGeneration(), 1);
  std::vector<std::string> other = {"tables"};
  deps_.NudgeLink(other);
  EXPECT_EQ(deps_.HeldGeneration(), 1);
}

// Both ways of writing the state are tried: SetState with three markers set beforehand, and
// UpdateState with a marker set inside the change itself.
TEST_F(DepsTest, TheSharedStateNeverKeepsChangeMarkers) {
  RuntimeState s;
  s.WindowMode = "kiosk";
  s.WindowModeChanged = s.LaunchOnStartupChanged = s.BasketPanelWidthRemChanged = true;
  deps_.SetState(s);
  RuntimeState now = deps_.CurrentState();
  EXPECT_EQ(now.WindowMode, "kiosk");
  EXPECT_FALSE(now.WindowModeChanged || now.LaunchOnStartupChanged || now.BasketPanelWidthRemChanged);
  // The change sees the live state, so the "kiosk" mode stored above is kept and only the theme is
  // new.
  RuntimeState after = deps_.UpdateState([](RuntimeState& st) {
    st.Theme = "dark";
    st.WindowModeChanged = true;
  });
  EXPECT_EQ(after.Theme, "dark");
  EXPECT_FALSE(deps_.CurrentState().WindowModeChanged);
}

// Two threads race for the first call; whichever wins, both must get the same object.
TEST_F(DepsTest, ConcurrentFirstCallsShareOneSellScreenCache) {
  std::shared_ptr<tilegrid::SellScreenCache> a, b;
  std::thread t1([&] { a = deps_.SellScreenCache(); });
  std::thread t2([&] { b = deps_.SellScreenCache(); });
  t1.join();
  t2.join();
  // Checked apart from the equality, which two null pointers would also pass.
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(a, b);
}

// The same single language pack is offered twice: without a main till it is skipped and the count
// stays 0, with one it counts as 1.
TEST_F(DepsTest, PendingUpdatesCountLanguagePacksOnlyOnAnAdditionalTill) {
  ::cv::pages::testing::FakeInstallsOf(plugins_).pending = [](const Context&) -> Result<std::vector<PendingUpdate>> {
    return std::vector<PendingUpdate>{{"tr-pack", "language"}};
  };
  RefreshPendingUpdates(ctx_, deps_, plugins_);
  EXPECT_EQ(CurrentPendingUpdates().Count, 0);
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "https://main.local:8080"));
  RefreshPendingUpdates(ctx_, deps_, plugins_);
  EXPECT_EQ(CurrentPendingUpdates().Count, 1);
  EXPECT_TRUE(CurrentPendingUpdates().LanguagePending);
  ::cv::pages::testing::FakeInstallsOf(plugins_).pending = [](const Context&) -> Result<std::vector<PendingUpdate>> {
    return Fail(Error("offline"));
  };
  // The failed check returns before anything is published, so the 1 from the refresh above still
  // stands.
  RefreshPendingUpdates(ctx_, deps_, plugins_);
  EXPECT_EQ(CurrentPendingUpdates().Count, 1) << "a failed check keeps the last status";
}

// Unlike a plain refresh, the pass also installs: a till without a main till applies its language
// packs, and only what is left over is counted.
TEST_F(DepsTest, UpdatePassAppliesLanguagePacksOnlyWithoutAMainTill) {
  // In "a pack fails" the refused pack stays pending beside the tax plug-in, which gives a count
  // of 2 with the language flag set and nothing applied.
  struct Case {
    const char* name;
    const char* main_till;
    std::vector<PendingUpdate> updates;
    std::set<std::string> failing;  // updates the installer refuses
    int count;
    bool language;
    std::vector<std::string> applied;
  } cases[] = {
      {"all packs apply", "", {{"tr-pack", "language", "1.0.0", "1.1.0"}, {"fa-pack", "language"}}, {}, 0, false,
       {"tr-pack", "fa-pack"}},
      {"a pack fails", "", {{"tr-pack", "language"}, {"tax-x", "tax"}}, {"tr-pack"}, 2, true, {}},
      {"other kinds wait", "", {{"tax-x", "tax"}}, {}, 1, false, {}},
      {"additional till", "https://main.local:8080", {{"tr-pack", "language"}}, {}, 1, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty address is stored rather than removed, and reads as having no main till.
    ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", c.main_till));
    ::cv::pages::testing::FakeInstallsOf(plugins_).pending = [&](const Context&) -> Result<std::vector<PendingUpdate>> {
      return c.updates;
    };
    std::vector<std::string> applied;
    ::cv::pages::testing::FakeInstallsOf(plugins_).apply = [&](const Context&, std::string_view id) -> Status {
      if (c.failing.contains(std::string(id))) return Fail(Error("download failed"));
      // Only successful installs are noted, in call order, so the comparison below checks the
      // order of the packs too.
      applied.emplace_back(id);
      return Ok();
    };
    pluginUpdateCheckTick(ctx_, deps_, plugins_);
    EXPECT_EQ(applied, c.applied);
    EXPECT_EQ(CurrentPendingUpdates().Count, c.count);
    EXPECT_EQ(CurrentPendingUpdates().LanguagePending, c.language);
    EXPECT_EQ(CurrentPendingUpdates().MainTillURL, c.main_till);
  }
  // A failed check, or no catalogue at all, keeps the last status.
  ::cv::pages::testing::FakeInstallsOf(plugins_).pending = [](const Context&) -> Result<std::vector<PendingUpdate>> {
    return Fail(Error("offline"));
  };
  pluginUpdateCheckTick(ctx_, deps_, plugins_);
  ::cv::pages::testing::FakeInstallsOf(plugins_).pending = nullptr;
  pluginUpdateCheckTick(ctx_, deps_, plugins_);
  // The 1 and the language flag come from the last case of the table, "additional till"; moving
  // another case to the end would change what is expected here.
  EXPECT_EQ(CurrentPendingUpdates().Count, 1);
  EXPECT_TRUE(CurrentPendingUpdates().LanguagePending);
}

// Cancelling straight after the start must end the scheduler before its first check.
TEST_F(DepsTest, UpdateSchedulerStoppedEarlyRunsNoPass) {
  int checks = 0;
  ::cv::pages::testing::FakeInstallsOf(plugins_).pending = [&](const Context&) -> Result<std::vector<PendingUpdate>> {
    ++checks;
    return std::vector<PendingUpdate>{};
  };
  auto [ctx, cancel] = WithCancel(ctx_);
  tasks::Group wg;
  StartPluginUpdateScheduler(ctx, deps_, plugins_, wg);
  cancel();
  // Waiting for the group comes before reading checks, so that no scheduler work is still running
  // when the plain counter is compared.
  wg.Wait();
  EXPECT_EQ(checks, 0);
}

}  // namespace
}  // namespace cv::pages
