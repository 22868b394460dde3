// The plug-in store's pages on the real server over the fake marketplace's
// catalogue: tiles, tiers, chips, a listing's permissions and state, and
// what a listing that cannot be found answers.
#include "internal/pages/pluginmgmt/store_page.h"

#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "internal/config/config.h"
#include "internal/pages/fake_plugins_test.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/paths/paths.h"
#include "internal/plugins/market/fake_market_test.h"
#include "internal/plugins/market/status.h"
#include "tests/support/files.h"

namespace cv::pages::pluginmgmt::storetest {
namespace {

TEST(StoreListing, TierLettermarkAndReportAddress) {
  // The cases cover the id prefix winning over the catalogue's tier, upper case and surrounding
  // spaces, and two values that fall to "unverified": an unknown word and an empty one.
  struct Tier {
    std::string id, tier, want;
  } tiers[] = {
      {"com.corvane.tax-de", "unverified", "official"}, {"x", "Official", "official"}, {"x", " TRUSTED ", "verified"},
      {"x", "verified", "verified"}, {"x", "approved", "unverified"}, {"x", "", "unverified"},
  };
  for (const auto& t : tiers) EXPECT_EQ(trustTierOf(t.id, t.tier), t.want) << t.id << "/" << t.tier;
  // The invalid byte is written as its own literal because a hex escape takes every hex digit
  // after it and would swallow "abc".
  struct Initial {
    std::string name, want;
  } initials[] = {{"  \u00e9clair", "\u00c9"}, {"!!", "!"}, {"", "?"}, {"\xff" "abc", "?"}, {"7 Days", "7"},
                  {"(beta) pay", "B"}};
  for (const auto& i : initials) EXPECT_EQ(storeInitial(i.name), i.want) << i.name;
  // Needs both steps in order: the trailing slash has to go before "/api" is at the end.
  EXPECT_EQ(marketplaceWebBase("https://m.example/api/"), "https://m.example");
  // A slash, semicolon, space and question mark are escaped, while the next case shows that a
  // colon and an at sign stay as they are.
  EXPECT_EQ(storeReportHref("https://m.example", "acme/pay; v2?"), "https://m.example/ui/en-gb/plugins/acme%2Fpay%3B%20v2%3F/report");
  EXPECT_EQ(storeReportHref("", "a:b@c"), "https://corvane.com/ui/en-gb/plugins/a:b@c/report");
}

// Serves the store's routes over a fake marketplace with three listings, each short of different
// fields, so that the fallbacks are used too.
class StorePages : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    paths::SetDataDir(data_.path());
    cfg_.Marketplace.EndpointURL = market_.Base();
    // The pages read the configuration through this pointer on each request, so a test can change
    // cfg_ after Serve and the next request sees it.
    deps_.Cfg = &cfg_;
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    deps_.Pm = pm_;
    // The first listing has a relative icon path and an id with a slash. The second has no listing
    // id and no tier, so it is keyed and ranked by its plug-in id. The third has a vendor but no
    // tier.
    nlohmann::json list = nlohmann::json::array({
        {{"listing_id", "acme/pay"}, {"id", "com.acme.pay"}, {"name", "Acme Pay"}, {"version", "1.2.0"},
         {"trust_tier", "verified"}, {"canonical_type", "payment"}, {"icon_url", "/icons/pay.png"},
         {"permissions", {"storage", "net:api.acme.example"}}, {"description", "Card payments"}},
        {{"id", "com.corvane.layout-salon"}, {"name", "Salon"}, {"version", "0.4.1"}, {"canonical_type", "layout"}},
        {{"listing_id", "indie/tips"}, {"name", "tips & tricks"}, {"version", "0.1.0"}, {"vendor", "Indie Ltd"},
         {"canonical_type", "report"}, {"permissions", {"view:users"}}},
    });
    market_.SetPage("", {200, nlohmann::json{{"plugins", list}}.dump()});
    // The routes are registered before Serve starts the server, once deps_ is filled in.
    registerPluginStore(router_, deps_);
    Serve();
  }
  void TearDown() override {
    PagesTest::TearDown();
    // The data directory is set for the whole process, so it is put back for the tests that
    // follow; data_ goes away with this fixture.
    paths::SetDataDir("./data");
  }
  testsupport::TempDir data_{"storepages"};
  plugins::testmarket::FakeMarket market_;
  config::Config cfg_;
  std::shared_ptr<testing::FakePlugins> pm_ = std::make_shared<testing::FakePlugins>();
};

TEST_F(StorePages, TheGridShowsEveryListingWithItsTierAndState) {
  // Seeds one failed install that may be retried and one active install. The third listing has no
  // record, so it shows no state.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO plugin_install_status (listing_id, plugin_id, state, message_key, "
                                   "retryable, updated_at) VALUES ('indie/tips', '', 'failed', "
                                   "'plugins.install.error.unreachable', 1, 'x'), ('acme/pay', 'com.acme.pay', "
                                   "'active', '', 0, 'x')"));
  // The active record is only half of "Installed"; the plug-in manager has to know the plug-in as
  // well.
  pm_->installed = {{"com.acme.pay", "Acme Pay", "1.2.0", true}};
  auto cashier = Get("/plugins/store", cashier_token_);
  EXPECT_EQ(cashier.status, 403);
  // Asks for one type and then looks for tiles of all three, which shows that the type does not
  // filter on the server.
  auto res = Get("/plugins/store?type=report", manager_token_);
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string& b = res.body;
  EXPECT_NE(b.find("href=\"/plugins/store/acme%2Fpay\""), std::string::npos);
  EXPECT_NE(b.find("href=\"/plugins/store/com.corvane.layout-salon\""), std::string::npos) << "keyed by its plug-in id";
  // The four characters cut off are the "/api" that marketplaceWebBase takes from the endpoint.
  EXPECT_NE(b.find(market_.Base().substr(0, market_.Base().size() - 4) + "/icons/pay.png"), std::string::npos);
  // Cuts out a single tile, so that a word from a neighbouring tile cannot satisfy the check. The
  // search is case-sensitive, so "Unverified" does not pass for "Verified".
  std::string pay = Between(b, "href=\"/plugins/store/acme%2Fpay\"", "</a>");
  EXPECT_NE(pay.find("Verified"), std::string::npos);
  EXPECT_NE(pay.find("Installed"), std::string::npos);
  std::string salon = Between(b, "href=\"/plugins/store/com.corvane.layout-salon\"", "</a>");
  EXPECT_NE(salon.find("Corvane"), std::string::npos) << "official whatever the catalogue says";
  std::string tips = Between(b, "href=\"/plugins/store/indie%2Ftips\"", "</a>");
  EXPECT_NE(tips.find("Unverified"), std::string::npos);
  // The text comes from the record's message key and the retry hint from its retryable flag; the
  // apostrophe appears as the template escapes it.
  EXPECT_NE(tips.find("Can&#39;t reach the plugin marketplace. · you can retry"), std::string::npos) << tips;
  EXPECT_NE(tips.find(">T</span>"), std::string::npos) << "its lettermark";
  EXPECT_NE(b.find("data-active-cat=\"report\""), std::string::npos);
  // The chip is not pressed in the served markup, and its count is the number of listings of that
  // type.
  EXPECT_NE(b.find("data-store-cat=\"payment\" aria-pressed=\"false\">Payment <bdi>(1)</bdi>"), std::string::npos);
  EXPECT_NE(Get("/plugins/store?type=nothing", manager_token_).body.find("data-active-cat=\"\""), std::string::npos)
      << "a type no listing has opens on All";
}

TEST_F(StorePages, AListingShowsItsPermissionsAndTheTermsToAccept) {
  // The escaped slash keeps the id in one path segment; the handler gets it back as "indie/tips"
  // and matches it against the catalogue.
  auto res = Get("/plugins/store/indie%2Ftips", manager_token_);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_NE(res.body.find("<code>view:users</code>"), std::string::npos);
  EXPECT_NE(res.body.find("data-tier=\"unverified\""), std::string::npos);
  EXPECT_NE(res.body.find("unverified publisher: Indie Ltd."), std::string::npos) << "the confirmation names the publisher";
  EXPECT_NE(res.body.find("id=\"store-accept-terms\""), std::string::npos) << "no cloud credential, terms not accepted";
  EXPECT_NE(res.body.find("data-testid=\"store-download\""), std::string::npos);
  EXPECT_NE(res.body.find("/ui/en-gb/plugins/indie%2Ftips/report"), std::string::npos);
  // The catalogue was read here, so an unknown id is a true 404. The next request names a real
  // listing under another section and gets a 404 as well.
  EXPECT_EQ(Get("/plugins/store/nope", manager_token_).status, 404);
  EXPECT_EQ(Get("/plugins/other/indie%2Ftips", manager_token_).status, 404);
  EXPECT_EQ(Get("/plugins/store/indie%2Ftips", cashier_token_).status, 403);
}

// The listing's script shows the text of whatever key a download, an install
// or a delete answers; the page carries each one in the shop's languages.
TEST_F(StorePages, AListingCarriesTheTextOfEveryAnswerItMayShow) {
  std::vector<std::string> keys = {
      "plugins.install.error.forbidden",       "plugins.install.error.replica_use_primary",
      "plugins.install.error.invalid_request", "plugins.install.error.download_failed",
      "plugins.install.error.checksum",        "plugins.install.error.version_mismatch",
      "settings.enrol.terms_required",         "settings.error.save_failed",
  };
  // Takes the classified failures from their own list, so a new key is checked here without a
  // change to this test. Keys named twice are only checked twice.
  for (std::string_view k : plugins::market::InstallFailureKeys()) keys.emplace_back(k);
  std::map<std::string, nlohmann::json> carried;
  for (const char* lang : {"en", "ar", "fa", "tr"}) {
    auto res = Get(std::string("/plugins/store/acme%2Fpay?lang=") + lang, manager_token_);
    ASSERT_EQ(res.status, 200) << res.body;
    std::string json = Between(res.body, "<script type=\"application/json\" id=\"store-errors\">", "</script>");
    // Drops what is left of the opening tag, up to and including its ">". Without one, npos + 1
    // wraps to 0 and nothing is erased.
    json.erase(0, json.find('>') + 1);
    // Parsing without exceptions gives a discarded value on bad input, which is not an object, so
    // the next assertion fails and prints the text.
    carried[lang] = nlohmann::json::parse(json, nullptr, false);
    ASSERT_TRUE(carried[lang].is_object()) << lang << ": " << json;
  }
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    // On a missing key, operator[] of a non-const object inserts null instead of throwing, so the
    // key shows up as a failed is_string check.
    const nlohmann::json& en = carried["en"][key];
    ASSERT_TRUE(en.is_string());
    EXPECT_NE(en.get<std::string>(), key) << "a text, not its key";
    for (const char* lang : {"ar", "fa", "tr"}) {
      // Text equal to the English counts as a failure, which catches a key that fell back to
      // English for want of a translation.
      EXPECT_TRUE(carried[lang][key].is_string() && carried[lang][key] != en) << lang << " has its own words";
    }
  }
  EXPECT_EQ(carried["en"]["plugins.install.error.checksum"],
            "The downloaded plugin was damaged on the way (its checksum did not match). Try again.");
}

TEST_F(StorePages, AnUnreachableCatalogueIsSaidSo) {
  market_.SetPage("", {503, "{}"});
  // The address has to change as well as the answer, since a snapshot already cached for the first
  // endpoint could still be served.
  cfg_.Marketplace.EndpointURL = market_.Base() + "/other";  // a cache of its own, still cold
  auto res = Get("/plugins/store", manager_token_);
  ASSERT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("catalog unavailable (offline?)"), std::string::npos);
  EXPECT_NE(res.body.find("data-testid=\"store-empty\""), std::string::npos);
  // The same failure gives 200 on the grid and 503 here, because a single listing has nothing to
  // show without the catalogue.
  EXPECT_EQ(Get("/plugins/store/acme%2Fpay", manager_token_).status, 503);
  cfg_.Marketplace.EndpointURL = "";
  // Without a repository the grid does not open at all, unlike the failed fetch above, which still
  // gave a page.
  EXPECT_EQ(Get("/plugins/store", manager_token_).status, 503) << "no marketplace configured";
}

}  // namespace
}  // namespace cv::pages::pluginmgmt::storetest
