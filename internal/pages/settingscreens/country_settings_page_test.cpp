// The country settings screen on the real server: which rows it lists, and
// what a save or a delete of a country accepts, stores and refuses.
#include "internal/pages/settingscreens/country_settings_page.h"

#include "internal/pages/pages_fixture_test.h"
#include "internal/settings/country_settings.h"
#include "internal/settings/store.h"

namespace cv::pages::settingscreens {
namespace {

class CountrySettingsTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    // The settings store and the routes must be in place before Serve() starts answering. The
    // handlers refer to deps_ itself, so the tests can still change the shop's state afterwards.
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    registerCountrySettings(router_, deps_);
    Serve();
  }
  // With dialog set, the request carries "HX-Request": a refusal then comes back in place with its
  // status, and a success as an "HX-Redirect" header. Without it, both end in a redirect of the
  // whole page.
  http::testing::CurlResult Save(std::vector<std::pair<std::string, std::string>> fields, bool dialog = true) {
    std::vector<std::string> headers = {"Origin: " + Origin()};
    if (dialog) headers.push_back("HX-Request: true");
    return PostForm("/api/country-settings", manager_token_, fields, headers);
  }
  // A failed read and a missing row both give nullopt, but the failed read also fails the test, so
  // EXPECT_FALSE(Row(...)) cannot pass because of a database error.
  std::optional<settings::CountrySetting> Row(std::string_view code) {
    auto row = settings::CountrySettingsRepo().Get(ctx_, fx_->db(), code);
    EXPECT_TRUE(row);
    return row ? *row : std::nullopt;
  }
};

TEST(CountryPercent, BasisPointsAndBack) {
  EXPECT_EQ(formatBPAsPercent(2000), "20");
  EXPECT_EQ(formatBPAsPercent(750), "7.50");
  EXPECT_EQ(formatBPAsPercent(1234), "12.34");
  EXPECT_EQ(formatBPAsPercent(0), "0");
  const std::pair<std::string, int64_t> ok[] = {{"7,5", 750}, {"100", 10000}, {"", 0}, {" 20 ", 2000}};
  // No accepted rate is negative, so -1 stands for a refusal and cannot be mistaken for a result.
  for (const auto& [text, bp] : ok) EXPECT_EQ(parsePercentAsBP(text).value_or(-1), bp) << text;
  // "100.01" is the smallest step above the limit, and "12.345" has one decimal too many.
  for (std::string bad : {"100.01", "12.345", "abc", "-1"}) EXPECT_FALSE(parsePercentAsBP(bad)) << bad;
}

TEST_F(CountrySettingsTest, SavesAreCheckedBeforeAnythingIsStored) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> form;
    std::string refusal;  // "" when saved
  };
  // Fills the currency fields with valid values, so that a case fails for the code, rate or
  // retention it names.
  auto form = [](std::string code, std::string tax, std::string days, std::string original = "") {
    return std::vector<std::pair<std::string, std::string>>{{"code", code},          {"original_code", original},
                                                            {"currency", "EUR"},     {"currency_symbol", "€"},
                                                            {"tax_rate_pct", tax},   {"tax_inclusive", "1"},
                                                            {"archive_min_days", days}};
  };
  // The first refusals come from the handler's own checks. The code of nine characters and the one
  // with a hyphen get as far as the repository and so receive the general message. The last case
  // breaks two rules at once, and the retention message wins. 3649 is one day under the floor of
  // 3650.
  const Case cases[] = {
      {"no code", form(" ", "20", "3650"), "Enter a country code."},
      {"a changed code", form("DE", "20", "3650", "FR"), "The country code can’t be changed."},
      {"a tax above 100", form("XX1", "100.01", "3650"), "Enter a tax rate between 0 and 100."},
      {"a tax of three decimals", form("XX1", "12.345", "3650"), "Enter a tax rate between 0 and 100."},
      {"a retention below the floor", form("XX1", "20", "3649"), "cannot be set below the minimum"},
      {"a retention with a fraction", form("XX1", "20", "3650.5"), "whole number of days"},
      {"no retention", form("XX1", "20", ""), "whole number of days"},
      {"a code of nine characters", form("ABCDEFGHI", "20", "3650"), "Could not save this country."},
      {"a code with a hyphen", form("X-1", "20", "3650"), "Could not save this country."},
      {"a code with a hyphen below the floor", form("X-1", "20", "10"), "cannot be set below the minimum"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Save(c.form);
    EXPECT_EQ(res.status, 400) << res.body;
    EXPECT_NE(res.body.find(c.refusal), std::string::npos) << res.body;
  }
  // Checked once after the loop, as a row stored by any of the "XX1" cases would still be there.
  EXPECT_FALSE(Row("XX1"));
  EXPECT_TRUE(AuditRows("country_setting_save").empty());

  // An empty original code makes this an addition. The code is trimmed and put in upper case, and
  // "7,5" is stored as 750 basis points.
  auto added = Save(form(" xx1 ", "7,5", "3650"));
  EXPECT_EQ(added.status, 200);
  EXPECT_EQ(added.Header("HX-Redirect"), "/country-settings");
  auto row = Row("XX1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->TaxRateBP, 750);
  EXPECT_FALSE(row->IsBuiltin);
  EXPECT_EQ(row->NameKey, "");
  EXPECT_TRUE(row->TaxInclusive);
  EXPECT_EQ(AuditRows("country_setting_save").size(), 1u);

  // A plain form post comes back to the page, with the refusal as its banner.
  auto plain = Save(form("DE", "20", "4000", "FR"), false);
  // The same refusal that a dialog receives as a 400 becomes a 303 here, because a browser that
  // posted a plain form needs a page to go to.
  EXPECT_EQ(plain.status, 303);
  EXPECT_EQ(plain.Header("Location"), "/country-settings?err=countrysettings.error.code_changed");
}

// A country the full disk cannot store or drop is refused 507 with the
// storage text, where it said "Could not save this country".
TEST_F(CountrySettingsTest, AFullDiskIsNamedAsTheStorageFailing) {
  FillTheDiskFor("country_settings");
  // The form passes every check, so the full disk is the only thing left that can refuse it.
  const std::vector<std::pair<std::string, std::string>> kept = {
      {"code", "XX1"}, {"currency", "EUR"}, {"tax_rate_pct", "20"}, {"archive_min_days", "3650"}};
  EXPECT_TRUE(RefusedForTheDisk(Save(kept), false));
  // Deleting writes to the table as well and has to be refused the same way, with the row for
  // Germany still in place afterwards.
  EXPECT_TRUE(RefusedForTheDisk(PostForm("/api/country-settings/DE/delete", manager_token_, {},
                                         {"Origin: " + Origin(), "HX-Request: true"}),
                                false));
  EXPECT_FALSE(Row("XX1"));
  EXPECT_TRUE(Row("DE"));
  EXPECT_TRUE(AuditRows("country_setting_save").empty());
}

TEST_F(CountrySettingsTest, TheListAndDeletingOrRestoring) {
  // The shop's country decides what the plain address lists: Germany alone here, without France.
  deps_.UpdateState([](RuntimeState& s) { s.Country = "DE"; });
  auto mine = Get("/country-settings", manager_token_);
  ASSERT_EQ(mine.status, 200);
  EXPECT_NE(mine.body.find("data-code=\"DE\""), std::string::npos);
  EXPECT_EQ(mine.body.find("data-code=\"FR\""), std::string::npos);
  EXPECT_NE(mine.body.find("aria-pressed=\"true\" data-testid=\"country-show-mine\""), std::string::npos);
  auto all = Get("/country-settings?all=1", manager_token_);
  EXPECT_LT(all.body.find("data-code=\"DE\""), all.body.find("data-code=\"FR\""));
  // "ZZ" is not in the table, so the page falls back to the full list, says so, and offers no
  // button for the shop's own country.
  deps_.UpdateState([](RuntimeState& s) { s.Country = "ZZ"; });
  auto unknown = Get("/country-settings", manager_token_);
  EXPECT_NE(unknown.body.find("data-testid=\"country-unknown\""), std::string::npos);
  EXPECT_EQ(unknown.body.find("country-show-mine"), std::string::npos);
  EXPECT_EQ(Get("/country-settings", cashier_token_).status, 403);

  // Kept for comparison at the end, so the test does not depend on the shipped figures themselves.
  auto shipped = Row("DE");
  ASSERT_TRUE(shipped);
  std::vector<std::string> origin = {"Origin: " + Origin(), "HX-Request: true"};
  // "all=1" on the posted address must come back in the redirect, so the manager stays in the full
  // list. The rate "25" is stored as 2500.
  EXPECT_EQ(PostForm("/api/country-settings?all=1", manager_token_,
                     {{"code", "DE"}, {"original_code", "DE"}, {"tax_rate_pct", "25"}, {"archive_min_days", "4000"}},
                     origin)
                .Header("HX-Redirect"),
            "/country-settings?all=1");
  EXPECT_EQ(Row("DE")->TaxRateBP, 2500);
  EXPECT_EQ(Row("DE")->NameKey, shipped->NameKey) << "an edit keeps the country's name";
  auto restored = PostForm("/api/country-settings/DE/delete?all=1", manager_token_, {}, origin);
  EXPECT_EQ(restored.Header("HX-Redirect"), "/country-settings?all=1");
  // Deleting a shipped country leaves a row with the shipped rate and retention. The assertion
  // stops the test before an empty result is dereferenced below.
  ASSERT_TRUE(Row("DE"));
  EXPECT_EQ(Row("DE")->TaxRateBP, shipped->TaxRateBP);
  EXPECT_EQ(Row("DE")->ArchiveMinDays, shipped->ArchiveMinDays);

  // Stored through the repository and not through the page. It is not a shipped country, so
  // deleting it leaves no row, unlike Germany above.
  ASSERT_TRUE(settings::CountrySettingsRepo().Upsert(
      ctx_, fx_->db(), {.Code = "XX1", .Currency = "XXX", .TaxRateBP = 0, .ArchiveMinDays = 3650}));
  EXPECT_EQ(PostForm("/api/country-settings/XX1/delete", manager_token_, {}, origin).status, 200);
  EXPECT_FALSE(Row("XX1"));
  // One for restoring Germany and one for removing "XX1": a restore is audited as a delete.
  EXPECT_EQ(AuditRows("country_setting_delete").size(), 2u);

  // A till that follows a main till changes nothing here.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "https://192.0.2.1:8080"));
  auto replica = PostForm("/api/country-settings/DE/delete", manager_token_, {}, origin);
  EXPECT_EQ(replica.status, 409);
  EXPECT_NE(replica.body.find("change country settings on the main till"), std::string::npos);
}

TEST_F(CountrySettingsTest, LocalesSafeToPreset) {
  EXPECT_FALSE(localeSafeToPreset(""));
  // Accepted for its writing direction alone, without a look at the catalogues; the two
  // right-to-left cases below depend on whether theirs is installed.
  EXPECT_TRUE(localeSafeToPreset("de-AT"));
  EXPECT_TRUE(localeSafeToPreset("ar-EG")) << "the ar catalogue is built in";
  EXPECT_FALSE(localeSafeToPreset("he-IL")) << "no Hebrew catalogue";
}

}  // namespace
}  // namespace cv::pages::settingscreens
