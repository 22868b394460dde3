/*
 * Checks icon suggestions and picker search words against the embedded message catalogue, with
 * settings in a fresh database for each test. The fixture installs the catalogue before the test
 * body runs and sends log output to a capture, so tests can also require that nothing was logged.
 * The cases cover set, unset, unknown and unreadable staff languages.
 */
#include "internal/config/embedded_catalogue_test.h"
#include "internal/pages/shop_icons.h"

#include <gtest/gtest.h>

#include "internal/config/i18n.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/settings/store.h"
#include "tests/support/log_capture.h"

namespace cv::pages {
namespace {

// Against the shipped message catalogue: the icon labels in each language are
// what a shop's staff types.
class ShopIconsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cat = config::testing::EmbeddedCatalogue();
    ASSERT_TRUE(cat) << cat.error().message();
    l10n::InitI18n(*cat, "en");
    // The earlier output is saved before the capture replaces it; TearDown puts it back, so later
    // tests do not write into this fixture's log.
    saved_ = logging::StdOutput();
    logging::SetStdOutput(log_);
  }
  void TearDown() override { logging::SetStdOutput(saved_); }

  Context ctx_;
  std::unique_ptr<dbtest::FreshDB> fx_ = dbtest::FreshDB::MustMake();
  // Built from fx_, so it must stay declared after it: members are initialised in declaration
  // order.
  settings::Store store_{fx_->db()};
  std::shared_ptr<testsupport::LogCapture> log_ = std::make_shared<testsupport::LogCapture>();
  std::shared_ptr<logging::Writer> saved_;
};

TEST_F(ShopIconsTest, SuggestsInTheStaffLanguages) {
  struct Case {
    std::string staff;  // "store.staff_locales"; "-" leaves it unset
    std::string name, category, want;
  } cases[] = {
      {"-", "Latte", "", "coffee"},
      {"-", "Kahve", "", "generic"},
      {"tr", "Kahve", "", "coffee"},
      {"tr", "SICAK ÇİKOLATA", "", "hot-chocolate"},
      {"tr", "Ev yapımı", "Tatlılar", "sundae"},
      {"tr", "Ev yapımı", "Dondurma", "ice-cream"},
      {"tr", "Latte", "", "coffee"},
      {"ar", "القهوة العربية", "", "coffee"},
      {"ar", "عصير طازج", "", "juice"},
      {"fa", "چای", "", "tea"},
      {"fa", "آب\u200Cمیوه", "", "juice"},
      {"fa", "شیر", "", "milk"},
      {"ar,fa,tr", "Su", "", "water"},
      {"de", "Kaffee", "", "generic"},  // not a language of this till
  };
  // The cases share one store, so a setting stays until a later case replaces it. The rows marked
  // "-" must therefore come first, before any row has written the key.
  for (const auto& c : cases) {
    if (c.staff != "-") {
      ASSERT_TRUE(store_.Set(ctx_, "store.staff_locales", c.staff));
    }
    EXPECT_EQ(ShopIconMatcher(ctx_, &store_).Icon(c.name, c.category), c.want)
        << c.staff << ": " << c.name << " / " << c.category;
  }
  EXPECT_TRUE(log_->text().empty()) << log_->text();
}

TEST_F(ShopIconsTest, WithoutReadableSettingsUsesTheDefaultLanguage) {
  EXPECT_EQ(ShopIconMatcher(ctx_, nullptr).Icon("Latte", ""), "coffee");
  EXPECT_EQ(ShopIconMatcher(ctx_, nullptr).Icon("Kahve", ""), "generic");
  EXPECT_TRUE(log_->text().empty()) << log_->text();

  // Without its table the read fails, unlike the null store above, where no read is tried and
  // nothing is logged.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "DROP TABLE settings"));
  EXPECT_EQ(ShopIconMatcher(ctx_, &store_).Icon("Kahve", ""), "generic");
  EXPECT_NE(log_->text().find("[icon-suggest] staff locales unavailable, using default language: "),
            std::string::npos)
      << log_->text();
  // The picker still returns its full set of groups after the failed read, and logs under its own
  // tag.
  auto groups = ShopPickerIconGroups(ctx_, &store_);
  EXPECT_EQ(groups.size(), 10u);
  EXPECT_NE(log_->text().find("[icon-search] staff locales unavailable"), std::string::npos) << log_->text();
}

TEST_F(ShopIconsTest, PickerSearchWordsHoldTheStaffLanguagesLabels) {
  ASSERT_TRUE(store_.Set(ctx_, "store.staff_locales", "tr,fa"));
  auto groups = ShopPickerIconGroups(ctx_, &store_);
  ASSERT_EQ(groups.size(), 10u);
  const auto& tea = groups[0].Icons[3];
  // Guards the fixed position used above: if the icons are reordered, the test stops here rather
  // than comparing another icon's words.
  ASSERT_EQ(tea.Key, "tea");
  // The labels appear in a folded spelling: "cay" has no cedilla, and the Persian word ends in the
  // Arabic yeh. The Persian label comes first although the setting names tr first.
  EXPECT_EQ(tea.Keywords, "tea chai herbal infusion pot چاي cay");
}

}  // namespace
}  // namespace cv::pages
