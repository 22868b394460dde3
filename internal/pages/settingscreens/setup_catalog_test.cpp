#include "internal/pages/fake_deps_parts_test.h"
#include "internal/pages/settingscreens/setup_catalog.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/clock/clock.h"
#include "internal/config/config.h"
#include "internal/pages/settings_fixture_test.h"
#include "internal/pages/settingscreens/local_tax_plugin_test.h"
#include "internal/pages/settingscreens/base_plugins.h"
#include "internal/pages/settingscreens/setup.h"
#include "internal/pluginreg/install_status_repo.h"
#include "internal/plugins/market/fake_market_test.h"

namespace cv::pages::settingscreens {
namespace {

using json = nlohmann::json;
namespace market = plugins::market;

// Without a listing argument ListingID stays empty, so the offer falls back on the ID.
market::PluginSummary Lang(std::string id, std::vector<std::string> locales, std::string listing = "") {
  return {.ID = std::move(id), .ListingID = std::move(listing), .CanonicalType = "language",
          .AvailableLocales = std::move(locales)};
}

// The blanks and the capital in " Official " are deliberate: the tier must be recognised
// regardless of them. "verified" is not enough for the automatic install, whereas the default
// permission is.
market::PluginSummary Tax(std::string id, std::string version, std::vector<std::string> markets, bool official,
                          std::vector<std::string> permissions = {"storage"}) {
  return {.ID = std::move(id), .Version = std::move(version), .TrustTier = official ? " Official " : "verified",
          .Permissions = std::move(permissions), .CanonicalType = "tax", .Markets = std::move(markets)};
}

// Keeps the order of the list, so comparing the text checks the sorting as well as the content.
std::string Codes(const std::vector<installableLanguage>& langs) {
  std::string out;
  for (const auto& l : langs) out += l.Locale + "=" + l.ListingID + " ";
  return out;
}

TEST(SetupCatalog, WhichCatalogueLanguagesAreOffered) {
  // In the "odd" listing "x" is too short, "abcdefghijklm" has 13 characters where 12 are allowed,
  // and "nl_BE" has an underscore. " sv " is trimmed and offered, and "AR" is the till's own
  // "ar-SA" once reduced. The tax listing's "it" does not count as a language.
  std::vector<market::PluginSummary> listings = {
      Lang("de-first", {"de-AT"}, "de-listing"),
      Lang("de-second", {"de"}),
      Lang("pt", {"pt-BR", "pt-PT"}),
      Lang("odd", {"x", "abcdefghijklm", "nl_BE", " sv ", "AR"}),
      {.ID = "tax-de", .CanonicalType = "tax", .AvailableLocales = {"it"}},
  };
  // The first listing of a language provides it, regional variants collapse,
  // the till's own languages and malformed codes are left out; sorted by code.
  EXPECT_EQ(Codes(installableSetupLanguages(listings, {"en", "ar-SA"})), "de=de-listing pt=pt sv=odd ");
  // With every well-formed code already on the till, nothing remains to offer.
  EXPECT_EQ(Codes(installableSetupLanguages(listings, {"de-DE", "pt", "sv", "ar"})), "");
}

TEST(SetupCatalog, TheTaxTileIsOfferedUnlessExactlyOneMayInstallItself) {
  struct Case {
    const char* name;
    std::vector<market::PluginSummary> listings;
    const char* want;  // the tile's listing, "" for none
  } cases[] = {
      {"one eligible: the automatic install takes it", {Tax("a", "1.0.0", {"fr"}, true)}, ""},
      {"two eligible: the newer", {Tax("a", "1.9.0", {"FR"}, true), Tax("b", "1.10.0", {"FR"}, true)}, "b"},
      {"none eligible, one listed", {Tax("a", "1.0.0", {"FR"}, false)}, "a"},
      {"a permission beyond tax needs", {Tax("a", "1.0.0", {"FR"}, true, {"storage", "network"})}, "a"},
      {"an architecture of another platform",
       {[] {
         // Official and with a permitted permission, so the architecture alone makes it ineligible
         // and brings the tile back.
         auto l = Tax("a", "1.0.0", {"FR"}, true);
         l.Architectures = {"arm64"};
         return l;
       }()},
       "a"},
      {"equal versions: the first", {Tax("a", "2.0", {"FR"}, false), Tax("b", "2.0.0", {"FR"}, false)}, "a"},
      {"another country only", {Tax("a", "1.0.0", {"DE"}, false)}, ""},
      {"every market (none named)", {Tax("a", "1.0.0", {}, true)}, ""},
  };
  // An empty result has two causes: in the first case one listing is eligible, in the last two
  // none serves France. In the second case 1.10.0 must beat 1.9.0, which comparing the versions as
  // text would get wrong.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tile = taxTileFor(c.listings, "FR");
    EXPECT_EQ(tile ? tile->ID : "", c.want);
  }
}

TEST(SetupCatalog, PlausibleCountryCodes) {
  for (const char* ok : {"DE", "FR"}) EXPECT_TRUE(plausibleCountryCode(ok)) << ok;
  // Lower case is refused here because the callers raise the code beforehand.
  for (const char* bad : {"DEU", "D1", "", "de", "D"}) EXPECT_FALSE(plausibleCountryCode(bad)) << bad;
}

// A fresh till with a marketplace: the wizard's routes and its caches under
// a pinned clock.
class SetupMarket : public testing::SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    // Another test in the same process may have filled the caches, and a fresh entry would keep
    // the fake marketplace from being asked.
    resetSetupCatalogCaches();
    cfg_.Marketplace.EndpointURL = fake_.Base();
    deps_.Cfg = &cfg_;
    ::cv::pages::testing::FakeInstallsOf(plugins_).install = [this](const Context&, std::string_view listing,
                                                                    std::string_view version, const MarketPreInstall&) {
      // Recorded before the refusal, so installs_ counts attempts, including those that fail.
      installs_.push_back(std::string(listing) + "@" + std::string(version));
      if (refuse_) return MarketInstallOutcome{.message_key = "plugins.install.error.download", .message = "cut"};
      return MarketInstallOutcome{.ok = true, .plugin_id = std::string(listing)};
    };
    auto& repo = deps_.AuthSvc->Repo();
    // With no active user left the till counts as fresh, which the gate demands.
    for (const auto& id : {cashier_, manager_, admin_}) ASSERT_TRUE(repo.SetUserActive(ctx_, repo.handle(), id, false));
    registerSetup(router_, deps_, plugins_, sale_services_, *deps_.AuthSvc);
    Serve();
  }
  void TearDown() override {
    // Keeps this test's listings, with read times from the pinned clock, out of whatever runs
    // next.
    resetSetupCatalogCaches();
    SettingsTest::TearDown();
  }
  // Changes what the marketplace will answer, not the caches: it shows only at the next refresh.
  void Catalog(std::vector<json> listings) { fake_.SetPage("", {200, json{{"plugins", listings}}.dump()}); }
  // The default tier keeps a tax listing from being eligible for the automatic install, so a
  // single one already yields a tile.
  static json Listing(const std::string& id, const std::string& type, std::vector<std::string> locales,
                      std::vector<std::string> markets = {}, const std::string& tier = "verified") {
    return {{"listing_id", id},     {"name", id},         {"version", "1.0.0"},     {"canonical_type", type},
            {"trust_tier", tier},   {"markets", markets}, {"available_locales", locales}};
  }
  // One word for each entry, "language/nl" or "tax/FR!", the mark standing for a prompted one. An
  // entry here carries a locale or a market, so joining the two is unambiguous.
  std::string PendingText() {
    std::string out;
    auto list = loadPendingBasePlugins(ctx_, deps_);
    for (const auto& s : list.value()) {
      out += s.CanonicalType + "/" + s.Locale + s.Market + (s.Prompted ? "!" : "") + " ";
    }
    return out;
  }
  // The outcome of a post shows in the address it redirects to, so that is what the tests compare.
  std::string Posted(const std::string& path, const testing::Fields& fields) {
    auto res = PostForm(path, "", fields);
    EXPECT_EQ(res.status, 303) << res.body;
    return res.Header("Location");
  }

  plugins::testmarket::FakeMarket fake_;
  config::Config cfg_;
  std::vector<std::string> installs_;
  // Set to true, it makes the installs that follow fail as a broken download.
  bool refuse_ = false;
  // Declared with a fixed start; without the pin, real time passing during a run could age the
  // caches.
  clock::ScopedPin pin_{Time(std::chrono::hours(480000))};
};

TEST_F(SetupMarket, TheLanguageCacheServesWithoutWaitingOnTheMarketplace) {
  Catalog({Listing("de", "language", {"de"})});
  auto [first, none_at_hand] = setupInstallableLanguages(ctx_, deps_);
  EXPECT_FALSE(none_at_hand);
  EXPECT_EQ(Codes(first), "de=de ");
  EXPECT_EQ(fake_.CatalogRequests(), 1);

  pin_.Advance(std::chrono::minutes(4));
  // The emptied catalogue proves the point: "de" can now come only from the cache.
  Catalog({});
  EXPECT_EQ(Codes(setupInstallableLanguages(ctx_, deps_).first), "de=de ") << "fresh: no request";
  EXPECT_EQ(fake_.CatalogRequests(), 1);

  // Stale, but an attempt failed 10 s ago: served as it is.
  fake_.SetPage("", {503, "{}"});
  // 4:00 plus 1:50 makes 5:50, past the 5 minutes, so one request goes out and fails. Ten seconds
  // later the spacing prevents another.
  pin_.Advance(std::chrono::seconds(110));
  EXPECT_EQ(Codes(setupInstallableLanguages(ctx_, deps_).first), "de=de ");
  EXPECT_EQ(fake_.CatalogRequests(), 2);
  pin_.Advance(std::chrono::seconds(10));
  EXPECT_EQ(Codes(setupInstallableLanguages(ctx_, deps_).first), "de=de ");
  EXPECT_EQ(fake_.CatalogRequests(), 2) << "at most one attempt per 30 s";

  // Unreachable for 20 minutes: the language list still stands, the tax
  // step has nothing to go on but the offline tile of Germany.
  pin_.Advance(std::chrono::minutes(20));
  auto [late, unavailable] = setupInstallableLanguages(ctx_, deps_);
  EXPECT_EQ(Codes(late), "de=de ");
  EXPECT_FALSE(unavailable);
  // The tax cache has not been read successfully in this test, so no listings are usable and only
  // the offline tile is left.
  auto tiles = setupInstallableTaxPlugins(ctx_, deps_);
  ASSERT_EQ(tiles.size(), 1u);
  EXPECT_TRUE(tiles[0].Country == "DE" && tiles[0].Offline);

  // A blank endpoint never asks.
  resetSetupCatalogCaches();
  // The reset comes first, as a filled cache would still count as at hand. The blanks are trimmed,
  // which leaves no address to ask.
  cfg_.Marketplace.EndpointURL = "  ";
  int before = fake_.CatalogRequests();
  EXPECT_TRUE(setupInstallableLanguages(ctx_, deps_).second);
  EXPECT_EQ(fake_.CatalogRequests(), before);
}

TEST_F(SetupMarket, TheTaxCacheStopsServingPastItsStaleCap) {
  // Neither is eligible and the versions are equal, so the first is offered; "fr" and " fr " both
  // have to match France.
  Catalog({Listing("fr-a", "tax", {}, {"FR"}), Listing("fr-b", "tax", {}, {"fr"})});
  auto fr = setupInstallableTaxPlugin(ctx_, deps_, " fr ");
  ASSERT_TRUE(fr.first);
  EXPECT_EQ(fr.first->ListingID, "fr-a");
  EXPECT_FALSE(fr.first->Offline);

  fake_.SetPage("", {503, "{}"});
  // The read is 6 minutes old: too old to be fresh, so a refresh is tried and fails, but under the
  // cap of 15. The next step makes it 16.
  pin_.Advance(std::chrono::minutes(6));
  EXPECT_TRUE(setupInstallableTaxPlugin(ctx_, deps_, "FR").first) << "a stale read within the cap serves";
  pin_.Advance(std::chrono::minutes(10));
  auto [none, unavailable] = setupInstallableTaxPlugin(ctx_, deps_, "FR");
  EXPECT_FALSE(none);
  EXPECT_TRUE(unavailable);

  // Installed and active: no tile any more.
  Catalog({Listing("fr-a", "tax", {}, {"FR"})});
  // Moves past the 30 s spacing, so the restored catalogue is read again.
  pin_.Advance(std::chrono::minutes(1));
  ASSERT_TRUE(pluginreg::InstallStatusRepo{}.Upsert(
      ctx_, fx_->db(), {.ListingID = "fr-a", .PluginID = "com.x.fr", .State = "active", .UpdatedAt = "x"}));
  // The listing alone would give a tile, as it is not eligible for the automatic install; the
  // active install status is what removes it.
  EXPECT_FALSE(setupInstallableTaxPlugin(ctx_, deps_, "FR").first);
}

TEST_F(SetupMarket, PickingACatalogueLanguageInstallsItOrQueuesIt) {
  Catalog({Listing("pack-nl", "language", {"nl-NL"})});
  // The form says "nl-BE" and the pack "nl-NL"; both reduce to "nl", which is also what the
  // redirect names.
  EXPECT_EQ(Posted("/api/setup/language", {{"locale", "nl-BE"}}), "/setup?lang=nl");
  EXPECT_EQ(installs_, std::vector<std::string>{"pack-nl@1.0.0"});
  EXPECT_EQ(PendingText(), "");

  // The recorded install added no locale to the till, so "nl" is still on offer and can be picked
  // again.
  refuse_ = true;
  EXPECT_EQ(Posted("/api/setup/language?lang=ar", {{"locale", "nl"}}), "/setup?lang=ar&install_pending=nl");
  EXPECT_EQ(PendingText(), "language/nl ");
  EXPECT_EQ(Posted("/api/setup/language", {{"locale", "nl"}}), "/setup?lang=en&install_pending=nl");
  EXPECT_EQ(PendingText(), "language/nl ") << "queued once";

  // Not offered (the form cannot name a listing of its own), or the till's own.
  EXPECT_EQ(Posted("/api/setup/language", {{"locale", "it"}}), "/setup");
  EXPECT_EQ(Posted("/api/setup/language", {{"locale", "ar"}}), "/setup");
  // One install that succeeded and two that were refused; the last two posts got no further than
  // the check against the offers.
  EXPECT_EQ(installs_.size(), 3u);
}

TEST_F(SetupMarket, TheTaxStepInstallsQueuesOrSkips) {
  Catalog({Listing("fr-a", "tax", {}, {"FR"})});
  // No shop name yet: only queued.
  EXPECT_EQ(Posted("/api/setup/tax-plugin", {{"country", "fr"}}), "/setup?tax_country=FR&tax_plugin_pending=1");
  EXPECT_TRUE(installs_.empty());
  EXPECT_EQ(PendingText(), "tax/FR! ");
  // Asked in lower case, to show that the country is normalised here as well.
  EXPECT_TRUE(setupTaxPluginQueued(ctx_, deps_, "fr"));

  // Storing the name lifts the hold. The pending list is emptied too, so that an entry seen later
  // can only come from the next posts.
  Store("store.name", "Eckladen");
  ASSERT_TRUE(savePendingBasePlugins(ctx_, deps_, {}));
  EXPECT_EQ(Posted("/api/setup/tax-plugin", {{"country", "FR"}}), "/setup?tax_country=FR");
  EXPECT_EQ(installs_, std::vector<std::string>{"fr-a@1.0.0"});
  EXPECT_EQ(PendingText(), "");

  refuse_ = true;
  // The address is the same as for a held install, so the wizard need not tell the two apart; the
  // pending entry is prompted in both cases.
  EXPECT_EQ(Posted("/api/setup/tax-plugin", {{"country", "FR"}}), "/setup?tax_country=FR&tax_plugin_pending=1");
  EXPECT_EQ(PendingText(), "tax/FR! ");

  for (const char* bad : {"DEU", "D1", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Posted("/api/setup/tax-plugin", {{"country", bad}}), "/setup");
    EXPECT_EQ(Posted("/api/setup/tax-plugin-skip", {{"country", bad}}), "/setup");
  }
  // The catalogue was read but has nothing for Italy, so the redirect carries no pending mark.
  EXPECT_EQ(Posted("/api/setup/tax-plugin", {{"country", "IT"}}), "/setup?tax_country=IT") << "no tile";

  // A skip queues a country's tile, and only that.
  ASSERT_TRUE(savePendingBasePlugins(ctx_, deps_, {}));
  // The acknowledgement appears even though there was no tile, and nothing is queued.
  EXPECT_EQ(Posted("/api/setup/tax-plugin-skip", {{"country", "IT"}}), "/setup?tax_country=IT&tax_plugin_skip_ack=1");
  EXPECT_EQ(PendingText(), "");
  EXPECT_EQ(Posted("/api/setup/tax-plugin-skip", {{"country", "fr"}}), "/setup?tax_country=FR&tax_plugin_skip_ack=1");
  EXPECT_EQ(PendingText(), "tax/FR! ");
}

TEST_F(SetupMarket, TheWizardShowsTheOffersAndTheirOutcomes) {
  Catalog({Listing("pack-nl", "language", {"nl"}), Listing("fr-a", "tax", {}, {"FR"})});
  auto page = Get("/setup?lang=en", "");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("data-testid=\"setup-language-download-nl\""), std::string::npos) << page.body;
  // Germany is among the countries even without a listing, yet gets no tile, because the offline
  // one needs an unavailable catalogue.
  EXPECT_NE(page.body.find("data-tax-countries=\"DE FR\""), std::string::npos);
  EXPECT_NE(page.body.find("data-testid=\"setup-tax-tile-FR\""), std::string::npos);
  EXPECT_EQ(page.body.find("data-testid=\"setup-tax-tile-DE\""), std::string::npos) << "the catalogue has none";

  // The address a skip redirects to: the page must open again at the tax step with the warning
  // shown.
  auto back = Get("/setup?lang=en&tax_country=FR&tax_plugin_skip_ack=1", "");
  EXPECT_NE(back.body.find("data-start-step=\"4\""), std::string::npos);
  EXPECT_NE(back.body.find("data-testid=\"setup-tax-skip-warning\""), std::string::npos);

  // Germany queued with no tile: the step says none is published yet; an
  // active local tax plug-in for Germany hides that note.
  Store("setup.pending_base_plugins", R"([{"canonical_type":"tax","market":"DE","prompted":true}])");
  EXPECT_NE(Get("/setup?lang=en", "").body.find("setup-tax-not-published-DE"), std::string::npos);
  ASSERT_TRUE(testing::InsertActiveTaxPlugin(ctx_, fx_->db()));
  // The pending entry is still stored; the active plug-in outweighs it.
  EXPECT_FALSE(setupTaxPluginQueued(ctx_, deps_, "DE"));
  EXPECT_EQ(Get("/setup?lang=en", "").body.find("setup-tax-not-published-DE"), std::string::npos);
}

TEST_F(SetupMarket, OnlyAFreshTillOffersThem) {
  auto& repo = deps_.AuthSvc->Repo();
  // One active user is enough to end the fresh state.
  ASSERT_TRUE(repo.SetUserActive(ctx_, repo.handle(), admin_, true));
  for (const char* path : {"/api/setup/language", "/api/setup/tax-plugin", "/api/setup/tax-plugin-skip"}) {
    SCOPED_TRACE(path);
    // Both fields are sent to each route, so the redirect comes from the gate and not from a
    // missing value.
    EXPECT_EQ(Posted(path, {{"locale", "de"}, {"country", "FR"}}), "/login");
  }
  EXPECT_EQ(PendingText(), "");
}

}  // namespace
}  // namespace cv::pages::settingscreens
