/*
 * Runs the queue of country plug-ins against a fake marketplace and a replaced installer. The
 * fixture points the configuration at the fake and records what is installed as "listing@version",
 * so a test can see which listing and version were chosen. A typical test fills the catalogue, the
 * settings or the country table, calls one entry point and reads back the pending list and the
 * "setup." settings. The retry task runs on its own in one test only; elsewhere a single tick or
 * attempt is called directly, which keeps the order of events fixed.
 */
#include "internal/pages/fake_deps_parts_test.h"
#include "internal/pages/settingscreens/base_plugins.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/config/config.h"
#include "internal/l10n/locale.h"
#include "internal/pages/settings_fixture_test.h"
#include "internal/pages/settingscreens/local_tax_plugin_test.h"
#include "internal/pluginreg/install_status_repo.h"
#include "internal/plugins/market/fake_market_test.h"
#include "internal/tasks/group.h"
#include "tests/support/eventually.h"

namespace cv::pages::settingscreens {
namespace {

using json = nlohmann::json;

// The name repeats the id, and "trust_tier" is left out: tests that expect a tax listing to reach
// the installer set it to "official" on the result.
json Listing(const std::string& id, const std::string& type, const std::string& version,
             std::vector<std::string> locales, std::vector<std::string> markets = {}) {
  return {{"listing_id", id}, {"name", id},           {"version", version}, {"canonical_type", type},
          {"available_locales", locales}, {"markets", markets}};
}

class BasePlugins : public testing::SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    cfg_.Marketplace.EndpointURL = fake_.Base();
    // Held by pointer, so a test that changes cfg_ later, such as its compiled default locale,
    // changes what the code under test reads.
    deps_.Cfg = &cfg_;
    ::cv::pages::testing::FakeInstallsOf(plugins_).install = [this](const Context&, std::string_view listing,
                                                                    std::string_view version, const MarketPreInstall&) {
      installs_.push_back(std::string(listing) + "@" + std::string(version));
      // Refuses tax listings only, and after the call has been recorded: a failed attempt still
      // shows in installs_, while a language pack in the same run goes through.
      if (refuse_ && listing.starts_with("tax"))
        return MarketInstallOutcome{.message_key = "plugins.install.error.download", .message = "cut"};
      return MarketInstallOutcome{.ok = true, .plugin_id = std::string(listing)};
    };
  }
  void Catalog(std::vector<json> listings) {
    fake_.SetPage("", {200, json{{"plugins", listings}}.dump()});
  }
  std::vector<basePluginSpec> Pending() { return loadPendingBasePlugins(ctx_, deps_).value(); }
  // A language spec carries a locale and a tax spec a market, so joining the two reads
  // "language/de " or "tax/DE ". The prompted flag does not show here; tests that care count the
  // entries of Pending().
  std::string PendingText() {
    std::string out;
    for (const auto& s : Pending()) out += s.CanonicalType + "/" + s.Locale + s.Market + " ";
    return out;
  }
  // "<absent>" tells a key that was never written from one that was emptied, which several tests
  // below rely on.
  std::string Setting(const char* key) { return deps_.Settings->Get(ctx_, key).value().value_or("<absent>"); }
  int CatalogRequests() { return fake_.CatalogRequests(); }

  plugins::testmarket::FakeMarket fake_;
  config::Config cfg_;
  std::vector<std::string> installs_;
  bool refuse_ = false;
  const basePluginSpec de_{.CanonicalType = "language", .Locale = "de"};
  const basePluginSpec tax_de_{.CanonicalType = "tax", .Market = "DE"};
};

TEST_F(BasePlugins, WhichCountriesNeedALanguagePack) {
  // "de-DE" is cut to "de", while English and Turkish need no pack. A base of one letter ("x"), of
  // seven ("deutsch") or with a digit ("d3") is not taken as a language; the three letters of
  // "kmr" are.
  struct Case {
    const char* locale;
    const char* want;  // "" for none
  } cases[] = {{"de-DE", "de"}, {"en-GB", ""}, {"tr-TR", ""}, {"x-YY", ""}, {"deutsch", ""}, {"d3-DE", ""},
               {"kmr", "kmr"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    ASSERT_TRUE(fx_->db().Exec(ctx_, "UPDATE country_settings SET default_locale = ? WHERE code = 'DE'",
                               std::string(c.locale)));
    // The row is stored under "DE", so this also shows that the code is trimmed and its case
    // ignored.
    auto specs = basePluginsForCountry(ctx_, deps_, " de ");
    EXPECT_EQ(specs.empty() ? "" : specs[0].Locale, c.want);
  }
  EXPECT_TRUE(basePluginsForCountry(ctx_, deps_, "ZZ").empty());
  EXPECT_TRUE(basePluginsForCountry(ctx_, deps_, "  ").empty());
}

TEST_F(BasePlugins, AttemptsAgainstTheCatalogue) {
  // "de-old" offers only "de-AT" yet serves "de", as the base languages are compared. Its 1.10.0
  // beats 1.2.0 because 10 is more than 2; compared as plain text, 1.2.0 would win. The French
  // pack has the highest version of all and must not be picked.
  Catalog({Listing("de-old", "language", "1.10.0", {"de-AT"}), Listing("de-new", "language", "1.2.0", {"de"}),
           Listing("fr", "language", "9.0.0", {"fr"}), Listing("tax-fr", "tax", "1.0.0", {}, {"FR"})});
  ASSERT_TRUE(addPendingBasePlugins(ctx_, deps_, {de_, tax_de_, {.CanonicalType = "language", .Locale = "it"}}));
  basePluginRetryTick(ctx_, deps_, plugins_);
  EXPECT_EQ(installs_, std::vector<std::string>{"de-old@1.10.0"}) << "the natural version order";
  EXPECT_EQ(PendingText(), "") << "a language nobody publishes is done with, and so is a tax plug-in nobody lists "
                                  "for the country (the settings page offers it by hand)";
  EXPECT_EQ(Setting("setup.pending_base_plugins_not_published"), "<absent>");

  // The catalogue unreachable: still pending, no longer marked unpublished.
  fake_.SetPage("", {503, "{}"});
  // Called directly rather than through a tick, so that the error itself can be looked at: it must
  // match the sentinel and still carry the detail after the colon.
  auto st = resolveAndInstallBasePlugin(ctx_, deps_, plugins_, tax_de_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), errCatalogUnreachable));
  EXPECT_TRUE(st.error().message().starts_with("catalog unreachable: ")) << st.error().message();
  EXPECT_EQ(Setting("setup.pending_base_plugins_not_published"), "<absent>");
  // Both sides are parsed, so the order of the keys in the stored text does not matter.
  EXPECT_EQ(json::parse(Setting("setup.tax_autoinstall.status")), json::parse(R"({"Market":"DE","State":"retrying","ErrorClass":"offline"})"));

  // A listing the install status already has active is not installed again.
  json official = Listing("tax-de", "tax", "2.0.0", {}, {"DE"});
  official["trust_tier"] = "official";
  Catalog({official});
  // The plug-in id differs from the listing id on purpose: the catalogue entry knows only
  // "tax-de", so the listing id is what ties it to this row.
  ASSERT_TRUE(pluginreg::InstallStatusRepo{}.Upsert(
      ctx_, fx_->db(), {.ListingID = "tax-de", .PluginID = "com.x.tax-de", .State = "active", .UpdatedAt = "x"}));
  installs_.clear();
  EXPECT_TRUE(resolveAndInstallBasePlugin(ctx_, deps_, plugins_, tax_de_));
  EXPECT_TRUE(installs_.empty());

  // A refused install keeps the base plug-in queued.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM plugin_install_status"));
  // With the active row deleted above, the spec is no longer satisfied and the tick has to call
  // the installer again.
  refuse_ = true;
  ASSERT_TRUE(addPendingBasePlugins(ctx_, deps_, {tax_de_}));
  basePluginRetryTick(ctx_, deps_, plugins_);
  EXPECT_EQ(installs_, std::vector<std::string>{"tax-de@2.0.0"});
  EXPECT_EQ(PendingText(), "tax/DE ");
}

TEST_F(BasePlugins, ALocalTaxPluginSatisfiesWithoutTheCatalogue) {
  ASSERT_TRUE(testing::InsertActiveTaxPlugin(ctx_, fx_->db()));
  // Starts from a status left by an earlier failed attempt, to show that success empties it. No
  // catalogue request at all means the local check comes before the network.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "setup.tax_autoinstall.status", R"({"Market":"DE","State":"retrying"})"));
  EXPECT_TRUE(resolveAndInstallBasePlugin(ctx_, deps_, plugins_, tax_de_));
  EXPECT_EQ(CatalogRequests(), 0);
  EXPECT_EQ(Setting("setup.tax_autoinstall.status"), "");
}

TEST_F(BasePlugins, MarksDismissalAndCountryChange) {
  setBasePluginNotPublished(ctx_, deps_, true, tax_de_);
  EXPECT_EQ(Setting("setup.pending_base_plugins_not_published"), "<absent>") << "not pending: never marked";
  basePluginSpec prompted = tax_de_;
  prompted.Prompted = true;
  // The prompted flag is part of a queued spec's identity: of the three given, the repeated
  // tax_de_ is stored once and the prompted one beside it, which makes two.
  ASSERT_TRUE(addPendingBasePlugins(ctx_, deps_, {tax_de_, prompted, tax_de_}));
  EXPECT_EQ(Pending().size(), 2u);
  setBasePluginNotPublished(ctx_, deps_, true, tax_de_);
  EXPECT_NE(Setting("setup.pending_base_plugins_not_published"), "");
  // Unlike queuing, dismissal ignores the prompted flag, so one call removes both entries and the
  // mark set above. The emptied settings hold "" and not an empty JSON list.
  ASSERT_TRUE(dismissPendingBasePluginSpec(ctx_, deps_, tax_de_));
  EXPECT_EQ(PendingText(), "") << "prompted or not";
  EXPECT_EQ(Setting("setup.pending_base_plugins"), "");
  EXPECT_EQ(Setting("setup.pending_base_plugins_not_published"), "");

  // Germany adds its language pack but no tax entry. Britain needs no pack and so adds nothing,
  // and the German one queued before it stays.
  queueBasePluginsForCountryChange(ctx_, deps_, "DE");
  queueBasePluginsForCountryChange(ctx_, deps_, "GB");
  EXPECT_EQ(PendingText(), "language/de ");
}

TEST_F(BasePlugins, SetupQueuesWhatItCouldNotInstall) {
  json tax = Listing("tax-de", "tax", "1.0.0", {}, {"DE"});
  tax["trust_tier"] = "official";
  Catalog({Listing("de", "language", "1.0.0", {"de"}), tax});
  // Only the tax install fails, so one run shows both outcomes: the language pack is installed and
  // leaves nothing behind, the tax plug-in is queued.
  refuse_ = true;
  installBasePluginsForSetup(ctx_, deps_, plugins_, "DE");
  EXPECT_EQ(installs_, (std::vector<std::string>{"de@1.0.0", "tax-de@1.0.0"}));
  EXPECT_EQ(PendingText(), "tax/DE ") << "the tax plug-in's install failed: it waits for the retry";
  EXPECT_EQ(json::parse(Setting("setup.tax_autoinstall.status"))["State"], "retrying");

  ASSERT_TRUE(deps_.Settings->Set(ctx_, "setup.tax_autoinstall.declined", "market:DE"));
  ASSERT_TRUE(savePendingBasePlugins(ctx_, deps_, {}));
  installBasePluginsForSetup(ctx_, deps_, plugins_, "GB");
  EXPECT_EQ(PendingText(), "") << "a declined tax plug-in is not queued";
}

// A marketplace that never finishes an install does not hold the wizard: the
// setup's own deadline ends the wait and the pack waits for the retry.
TEST_F(BasePlugins, SetupGivesASlowMarketplaceItsDeadlineAndQueuesThePack) {
  Catalog({Listing("de", "language", "1.0.0", {"de"})});
  bool ended_by_deadline = false;
  ::cv::pages::testing::FakeInstallsOf(plugins_).install = [&](const Context& ctx, std::string_view, std::string_view,
                                                               const MarketPreInstall&) {
    // Slower than any deadline of the wizard's: only a cancelled context ends it.
    for (auto until = std::chrono::steady_clock::now() + testsupport::kHangLimit;
         std::chrono::steady_clock::now() < until;) {
      // SleepFor gives false once the context has ended, so the flag is set only when setup's own
      // deadline stopped the wait. The loop's time limit turns a missing deadline into a failed
      // test instead of a hang.
      if (!ctx.SleepFor(std::chrono::milliseconds(20))) {
        ended_by_deadline = true;
        break;
      }
    }
    return MarketInstallOutcome{.message_key = "plugins.install.error.download", .message = "context canceled"};
  };
  installBasePluginsForSetup(ctx_, deps_, plugins_, "DE");
  EXPECT_TRUE(ended_by_deadline) << "the install ran until the test's own limit";
  // Looks for the language entry alone and leaves open whether the tax plug-in is queued beside
  // it.
  EXPECT_NE(PendingText().find("language/de"), std::string::npos) << PendingText();
}

TEST_F(BasePlugins, TheCountrysLanguageFollowsItsPack) {
  // The first case meets every condition for the switch; each later one changes a single condition
  // and must leave "en" in place.
  struct Case {
    const char* name;
    const char* confirmed;
    const char* main_till;
    const char* pack;
    const char* want;
  } cases[] = {
      {"pack arrived", "", "", "de", "de-DE"},
      {"a person chose", "true", "", "de", "en"},
      {"additional till", "", "https://main.local:8080", "de", "en"},
      {"another language", "", "", "fr", "en"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // State and both settings are written anew for each case, since the first one changes the
    // shop's language and the second sets the confirmation.
    RuntimeState s = deps_.CurrentState();
    s.Country = "DE";
    s.Locale = "en";
    deps_.SetState(s);
    ASSERT_TRUE(deps_.Settings->Set(ctx_, "store.locale_confirmed", c.confirmed));
    ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", c.main_till));
    applyDerivedLocaleIfLanguagePackNowAvailable(ctx_, deps_, c.pack);
    EXPECT_EQ(deps_.CurrentState().Locale, c.want);
    if (std::string(c.want) == "de-DE") { EXPECT_EQ(Setting("store.locale"), "de-DE"); }
  }
  // The default locale belongs to the whole process, so it is put back for the tests that run
  // after this one.
  l10n::SetDefaultLocale("");
}

TEST_F(BasePlugins, StartUpKeepsALanguageAPersonChose) {
  // Makes "en" the compiled default, which the third case needs in order to count as not chosen by
  // a person.
  cfg_.CompiledDefaultLocale = "en";
  struct Case {
    const char* locale;
    bool pack_pending;
    const char* want;
  } cases[] = {
      {"ar-MA", true, "true"},  // no country has it: a person chose it
      {"ar-MA", false, ""},     // nothing pending to override it
      {"en", true, ""},         // the compiled default
      {"de-DE", true, ""},      // a country's default
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    // Emptied before each case, so an expected "" means that the backfill left the setting alone.
    ASSERT_TRUE(deps_.Settings->Set(ctx_, "store.locale_confirmed", ""));
    ASSERT_TRUE(savePendingBasePlugins(ctx_, deps_, c.pack_pending ? std::vector{de_} : std::vector<basePluginSpec>{}));
    RuntimeState s = deps_.CurrentState();
    s.Country = "DE";
    s.Locale = c.locale;
    deps_.SetState(s);
    backfillLocaleConfirmedForDivergedPendingTills(ctx_, deps_);
    EXPECT_EQ(Setting("store.locale_confirmed"), c.want);
  }
}

TEST_F(BasePlugins, AWakeUpRetriesAtOnce) {
  Catalog({Listing("de", "language", "1.0.0", {"de"})});
  ASSERT_TRUE(addPendingBasePlugins(ctx_, deps_, {de_}));
  auto [ctx, cancel] = WithCancel(ctx_);
  tasks::Group wg;
  StartBasePluginRetry(ctx, deps_, plugins_, wg);
  wakeBasePluginRetry();
  // The install happens in the background task, so the test polls. The 30 s wait after start is
  // longer than the test means to allow, hence an early success can only come from the wake-up.
  EXPECT_TRUE(testsupport::Eventually([&] { return Pending().empty(); })) << "not left for the 30 s start";
  // The context has to end before the wait, because the task loops until then. installs_ is read
  // only after the wait, when the task can no longer write to it.
  cancel();
  wg.Wait();
  EXPECT_EQ(installs_, std::vector<std::string>{"de@1.0.0"});
}

TEST(BasePluginLocales, SameBaseLanguage) {
  EXPECT_TRUE(localeInList({"de-AT", "fr"}, "de"));
  EXPECT_TRUE(localeInList({"DE"}, "de-CH"));
  EXPECT_FALSE(localeInList({"de"}, ""));
  // "-x" has an empty base language, and so has the list's "". Two empty ones must not count as
  // equal, or a malformed locale would match a pack without a language.
  EXPECT_FALSE(localeInList({""}, "-x"));
}

}  // namespace
}  // namespace cv::pages::settingscreens
