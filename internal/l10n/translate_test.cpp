/*
 * Checks the process-wide translator before any publication, with a null catalogue and with a
 * small in-memory one: fallback between languages, plural rules, version strings and banner keys.
 * The publication is state shared by the whole process, so the fixture resets it on both sides of
 * each test, and a test that needs texts calls InitI18n first.
 */
#include <gtest/gtest.h>

#include "internal/config/i18n.h"
#include "internal/l10n/catalogue_fixture_test.h"
#include "internal/l10n/locale.h"
#include "internal/l10n/translate.h"

namespace cv::l10n {
namespace {

using testing::MapFS;

// Within this unnamed namespace the helper hides the getter of the same name in translate.h, so a
// call here builds a fresh catalogue and does not read the published one.
std::shared_ptr<config::I18n> Catalogue(std::string_view fallback = "en") {
  auto cat = config::NewI18nFS(
      MapFS({{"en.json", R"j({"common.error.server": "Server error", "confirm": "Confirm changes (%s)",
                            "items_plural": "{n, plural, one {# item} other {# items}}"})j"},
             {"ar.json", R"j({"items_plural": "{n, plural, zero {لا شيء} one {واحد} two {اثنان} few {# قليلة} many {# كثيرة} other {# أخرى}}"})j"},
             {"fa.json", R"j({"confirm": "تأیید تغییرات (%d)"})j"}}),
      fallback);
  EXPECT_TRUE(cat);
  return *cat;
}

class Translate : public ::testing::Test {
 protected:
  void SetUp() override { ResetI18nForTest(); }
  void TearDown() override { ResetI18nForTest(); }
};

TEST_F(Translate, NothingPublished) {
  EXPECT_EQ(T("en", "confirm").view(), "confirm");
  EXPECT_FALSE(TExact("en", "confirm"));
  EXPECT_EQ(TM("en", "items_plural", {{"n", 1}}), "items_plural");
  EXPECT_EQ(Tf("en", "confirm", "x"), "confirm");
  EXPECT_EQ(TranslationsVersion(), "none");
  // With no catalogue to check against, the key passes through unchanged.
  EXPECT_EQ(queryBannerKey("anything.at.all"), "anything.at.all");
  EXPECT_EQ(DefaultLocale(), "en");
}

TEST_F(Translate, PublishedCatalogue) {
  InitI18n(Catalogue(), "fa");
  EXPECT_EQ(DefaultLocale(), "fa");
  EXPECT_EQ(T("tr", "confirm").view(), "Confirm changes (%s)");
  ASSERT_TRUE(TExact("fa", "confirm"));
  // There is no Turkish file: T above falls back to English, while TExact reports the gap.
  EXPECT_FALSE(TExact("tr", "confirm"));
  // The Persian text's %d does not match English's %s: English is used.
  EXPECT_EQ(Tf("fa", "confirm", "3"), "Confirm changes (3)");
  // The surplus argument does not fit the single %s, and English is the last text to try, so the
  // key comes back.
  EXPECT_EQ(Tf("en", "confirm", "3", "extra"), "confirm");
}

TEST_F(Translate, NumbersInMessagesFollowTheAskedLocale) {
  InitI18n(Catalogue(), "en");
  EXPECT_EQ(TM("en", "items_plural", {{"n", 1}}), "1 item");
  EXPECT_EQ(TM("en", "items_plural", {{"n", 1234567}}), "1,234,567 items");
  // A German request falls back to the English text but groups the German way.
  EXPECT_EQ(TM("de", "items_plural", {{"n", 1234}}), "1.234 items");
  // Persian falls back to English: English rules, Persian digits.
  EXPECT_EQ(TM("fa", "items_plural", {{"n", 1}}), "\u06F1 item");
  // One number for each Arabic plural form. The choice goes by the last two digits from 3 up: 3 is
  // few, 11 is many, and 100 ends in 00 and so is other.
  struct {
    int n;
    const char* want;
  } arabic[] = {{0, "لا شيء"}, {1, "واحد"}, {2, "اثنان"}, {3, "\u0663 قليلة"}, {11, "\u0661\u0661 كثيرة"},
                {100, "\u0661\u0660\u0660 أخرى"}};
  for (const auto& c : arabic) EXPECT_EQ(TM("ar", "items_plural", {{"n", c.n}}), c.want) << c.n;
}

TEST_F(Translate, VersionFollowsPublicationsAndLayers) {
  InitI18n(nullptr, "en");
  EXPECT_EQ(TranslationsVersion(), "1.none");
  auto cat = Catalogue();
  InitI18n(cat, "en");
  EXPECT_EQ(TranslationsVersion(), "2.0");
  // Each new layer raises the generation by one without a publication, so 2.0 becomes 2.2 while
  // the epoch stays at 2.
  cat->SetOverlays({{"de", {{"x", "y"}}}});
  cat->SetShopOverrides({{"en", {{"confirm", "Apply (%s)"}}}});
  EXPECT_EQ(TranslationsVersion(), "2.2");
  EXPECT_EQ(Tf("en", "confirm", "1"), "Apply (1)");
}

// Holds in any test order because the reset sets the epoch back to zero.
TEST_F(Translate, FirstPublicationReadsOneDotZero) {
  InitI18n(Catalogue(), "en");
  EXPECT_EQ(TranslationsVersion(), "1.0");
}

TEST_F(Translate, BannerKeysFromTheAddress) {
  InitI18n(Catalogue(), "en");
  EXPECT_EQ(queryBannerKey(""), "");
  EXPECT_EQ(queryBannerKey("confirm"), "confirm");
  EXPECT_EQ(queryBannerKey("<script>alert(1)</script>"), "common.error.server");
}

}  // namespace
}  // namespace cv::l10n
