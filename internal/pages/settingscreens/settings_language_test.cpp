/*
 * Drives the language download path end to end: the settings page, its save route and the chip
 * route run against a fake marketplace with the clock pinned. The fixture serves one Dutch pack,
 * and tests move a switch along by changing the stored pending value, the plug-in queue and the
 * catalogue overlays, which together decide what the chip shows. Background refreshes run on the
 * fixture's AsyncWork, so a test waits for that before it counts catalogue requests.
 */
#include "internal/pages/settingscreens/settings_language.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/clock/clock.h"
#include "internal/config/config.h"
#include "internal/config/i18n.h"
#include "internal/l10n/translate.h"
#include "internal/netreach/netreach.h"
#include "internal/pages/settings_fixture_test.h"
#include "internal/pages/settingscreens/base_plugins.h"
#include "internal/pages/settingscreens/settings_page.h"
#include "internal/pages/settingscreens/settings_state.h"
#include "internal/plugins/market/fake_market_test.h"
#include "tests/support/eventually.h"

namespace cv::pages::settingscreens {
namespace {

using json = nlohmann::json;

constexpr int64_t kNow = 1'800'000'000;  // the pinned clock, in Unix seconds

// Spaces around the value are dropped, and the time must be a number to its very end: "nl@17x"
// gives 0, not 17. A time of 0 still keeps the base, so an unreadable time later counts as far too
// old instead of as no switch.
TEST(SettingsLanguageSwitch, TheStoredValueReads) {
  struct Case {
    const char* value;
    const char* base;
    int64_t when;
  } cases[] = {
      {" nl@1700000000 ", "nl", 1700000000}, {"nl", "nl", 0},      {"nl@soon", "nl", 0},
      {"nl@17x", "nl", 0},                   {"@1700000000", "", 1700000000}, {"", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto [base, when] = parseLanguageSwitchPending(c.value);
    EXPECT_EQ(base, c.base);
    EXPECT_EQ(when, c.when);
  }
}

// A signed-in till with a marketplace that publishes a Dutch language pack.
class SettingsLanguage : public testing::SettingsTest {
 protected:
  // The catalogue cache outlives a single test, so it is emptied before the endpoint points at
  // this test's fake. Everything the routes read is in place before Serve starts answering.
  void SetUp() override {
    SettingsTest::SetUp();
    resetSetupCatalogCaches();
    cfg_.Marketplace.EndpointURL = fake_.Base();
    deps_.Cfg = &cfg_;
    deps_.SetState(RuntimeState{.Currency = "GBP", .CurrencyDisplay = "auto", .Country = "GB", .Locale = "en"});
    // One listing with two regional locales: the tests below expect it to become a single offer
    // under the base language "nl".
    fake_.SetPage("", {200, json{{"plugins",
                                  {{{"listing_id", "pack-nl"},
                                    {"version", "1.0.0"},
                                    {"canonical_type", "language"},
                                    {"available_locales", {"nl-NL", "nl-BE"}}}}}}
                                .dump()});
    registerSettingsPage(router_, deps_, plugins_, devices_);
    registerStateSettings(router_, deps_, devices_, sale_services_);
    registerSettingsLanguageInstall(router_, deps_);
    Serve();
  }
  // The overlays, the catalogue cache and the default locale are shared by the whole process. Left
  // as they are, a Dutch catalogue would make the pack look installed to the next test.
  void TearDown() override {
    l10n::Catalogue()->SetOverlays({});
    resetSetupCatalogCaches();
    l10n::SetDefaultLocale("en");
    SettingsTest::TearDown();
  }
  // The Dutch catalogue arrives, as a language pack's texts do.
  void PackArrives() { l10n::Catalogue()->SetOverlays({{"nl-NL", {{"settings.save", "Opslaan"}}}}); }
  // An empty body with status 200 means there is no chip. The no-store check matters because the
  // same address answers differently as the download moves on.
  std::string Chip(const std::string& token) {
    auto res = Get("/ui/settings/language-install", token);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.Header("Cache-Control"), "no-store");
    return res.body;
  }
  // Tells two states apart: "" after a switch was cleared, "<absent>" when the key was never
  // written.
  std::string Switch() { return Stored("setup.pending_base_plugins_locale_switch"); }
  // Each queued entry ends in a space, so "language/nl " also proves that the queue holds exactly
  // one entry.
  std::string PendingText() {
    std::string out;
    auto list = loadPendingBasePlugins(ctx_, deps_);
    for (const auto& s : list.value()) out += s.CanonicalType + "/" + s.Locale + s.Market + " ";
    return out;
  }

  plugins::testmarket::FakeMarket fake_;
  config::Config cfg_;
  // Pinned so that the stored time and the one-hour limit can be checked to the second.
  clock::ScopedPin pin_{Time(std::chrono::seconds(kNow))};
};

TEST_F(SettingsLanguage, APickedPackIsQueuedFollowedAndApplied) {
  // Fills the offers' cache the page reads.
  (void)settingsInstallableLanguages(ctx_, deps_, devices_);
  auto page = Get("/settings", manager_token_);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("data-testid=\"language-download-group\""), std::string::npos);
  EXPECT_EQ(page.body.find("/ui/settings/language-install"), std::string::npos) << "nothing pending";

  auto before = AuditRows("store_settings_saved");
  // A regional pick is reduced to its base: "nl-BE" queues "nl" and stores "nl@1800000000", the
  // base with the pinned time.
  auto res = Post("/api/settings/save", manager_token_, {{"locale", "nl-BE"}});
  ASSERT_EQ(res.status, 204) << res.body;
  EXPECT_EQ(PendingText(), "language/nl ");
  EXPECT_EQ(Switch(), "nl@1800000000");
  EXPECT_EQ(deps_.CurrentState().Locale, "en") << "nothing switches before the pack is there";
  auto rows = NewRows("store_settings_saved", before);
  ASSERT_EQ(rows.size(), 1u);
  // The audit row names the queued install and no locale change, since the shop's language is
  // still "en" here.
  EXPECT_EQ(json::parse(rows[0].DataJSON), json::parse(R"({"locale_install":"nl"})"));

  // A language the catalogue does not offer queues nothing.
  ASSERT_EQ(Post("/api/settings/save", manager_token_, {{"locale", "it"}}).status, 204);
  EXPECT_EQ(PendingText(), "language/nl ");

  EXPECT_NE(Get("/settings", manager_token_).body.find("hx-get=\"/ui/settings/language-install\""),
            std::string::npos);
  std::string installing = Chip(manager_token_);
  EXPECT_NE(installing.find("data-state=\"installing\""), std::string::npos) << installing;
  EXPECT_NE(installing.find("hx-trigger=\"every 3s\""), std::string::npos);
  EXPECT_EQ(Chip(cashier_token_), "") << "only for who may change settings";

  // Once the overlay holds "nl-NL", the chip offers that installed tag, although the pick was
  // "nl-BE" and the pending value says "nl".
  PackArrives();
  std::string ready = Chip(manager_token_);
  EXPECT_NE(ready.find("data-state=\"ready\""), std::string::npos) << ready;
  EXPECT_NE(ready.find("name=\"locale\" value=\"nl-NL\""), std::string::npos) << ready;

  // The chip's save applies it and ends the pending switch.
  ASSERT_EQ(Post("/api/settings/save", manager_token_, {{"locale", "nl-NL"}}).status, 204);
  EXPECT_EQ(deps_.CurrentState().Locale, "nl-NL");
  EXPECT_EQ(Switch(), "");
  EXPECT_EQ(Chip(manager_token_), "");
}

// The limit is inclusive: 1800000000 - 1799996400 is 3600 seconds and still ready, while one
// second more ends the switch with no chip. A queued pack without a pending value shows nothing,
// so the stored value, not the queue, starts the chip.
TEST_F(SettingsLanguage, ThePendingSwitchEndsWhenThePackCannotComeOrIsOld) {
  struct Case {
    const char* name;
    std::string stored;
    bool queued, arrived;
    const char* state;  // "" for no chip
    bool cleared;
  } cases[] = {
      {"still queued", "nl@1800000000", true, false, "installing", false},
      {"left the queue without arriving", "nl@1800000000", false, false, "unavailable", true},
      {"arrived within the hour", "nl@1799996400", false, true, "ready", false},
      {"arrived, but over an hour ago", "nl@1799996399", false, true, "", true},
      {"arrived, time unreadable", "nl@later", false, true, "", true},
      {"nothing pending", "", true, false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store("setup.pending_base_plugins_locale_switch", c.stored);
    ASSERT_TRUE(savePendingBasePlugins(
        ctx_, deps_, c.queued ? std::vector<basePluginSpec>{{.CanonicalType = "language", .Locale = "nl"}}
                              : std::vector<basePluginSpec>{}));
    if (c.arrived) {
      PackArrives();
    } else {
      l10n::Catalogue()->SetOverlays({});
    }
    auto view = pendingLanguageSwitch(ctx_, deps_);
    EXPECT_EQ(view ? view->State : "", c.state);
    EXPECT_EQ(Switch(), c.cleared ? "" : c.stored);
    // "unavailable" is returned by the same call that clears the value, so the second call finds
    // nothing to report.
    if (c.cleared && view) { EXPECT_FALSE(pendingLanguageSwitch(ctx_, deps_)) << "shown once"; }
  }
}

TEST_F(SettingsLanguage, AnAdditionalTillOrAnUnreachableMarketplaceOffersNoDownloads) {
  // This first read fills the cache, so the empty lists that follow come from the till's role or
  // the dead endpoint and not from a lack of offers.
  EXPECT_EQ(settingsInstallableLanguages(ctx_, deps_, devices_).size(), 1u);

  Store("sync.primary_url", "https://main.local:8443");
  EXPECT_TRUE(settingsInstallableLanguages(ctx_, deps_, devices_).empty());
  EXPECT_FALSE(queueSettingsLanguageInstall(ctx_, deps_, devices_, "nl"));
  Store("sync.primary_url", "");

  // Nothing listens on port 1: the probe fails, the endpoint is down.
  devices_.NetReach = netreach::New("http://127.0.0.1:1", {.allowLoopback = true});
  EXPECT_TRUE(testsupport::Eventually([&] { return devices_.NetReach->Status() == netreach::State::kDown; }));
  EXPECT_TRUE(settingsInstallableLanguagesCached(ctx_, deps_, devices_).empty());
  EXPECT_FALSE(queueSettingsLanguageInstall(ctx_, deps_, devices_, "nl"));
  EXPECT_EQ(PendingText(), "");
  // A refused request must not write the key at all; "" here would mean that a switch had been
  // recorded and then cleared.
  EXPECT_EQ(Switch(), "<absent>");
}

TEST_F(SettingsLanguage, ThePageNeverFetchesItselfAndRefreshesOnceBehind) {
  EXPECT_TRUE(settingsInstallableLanguagesCached(ctx_, deps_, devices_).empty()) << "nothing read yet";
  // The first call returns empty at once and leaves the fetch to the background, so the count is
  // reliable once that work has ended.
  ASSERT_TRUE(deps_.AsyncWork.WaitFor(testsupport::kHangLimit));
  EXPECT_EQ(fake_.CatalogRequests(), 1);
  auto offers = settingsInstallableLanguagesCached(ctx_, deps_, devices_);
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].Locale, "nl");
  EXPECT_EQ(offers[0].ListingID, "pack-nl");
  // Waits again, so that a refresh wrongly started by the second read would have reached the
  // counter.
  ASSERT_TRUE(deps_.AsyncWork.WaitFor(testsupport::kHangLimit));
  EXPECT_EQ(fake_.CatalogRequests(), 1) << "fresh: no refresh";

  // Stale: two pages at once still show the old offers (or none while the
  // refresh holds the cache) and start one refresh between them.
  pin_.Advance(std::chrono::minutes(6));
  // Only the one refresh the two start between them is checked.
  (void)settingsInstallableLanguagesCached(ctx_, deps_, devices_);
  (void)settingsInstallableLanguagesCached(ctx_, deps_, devices_);
  ASSERT_TRUE(deps_.AsyncWork.WaitFor(testsupport::kHangLimit));
  EXPECT_EQ(fake_.CatalogRequests(), 2);
}

}  // namespace
}  // namespace cv::pages::settingscreens
