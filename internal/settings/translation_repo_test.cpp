#include "internal/config/embedded_catalogue_test.h"
#include "internal/settings/translation_repo.h"

#include <gtest/gtest.h>

#include "internal/dbtest/store_test.h"

namespace cv::settings {
namespace {

class TranslationRepoTest : public dbtest::StoreTest {
 protected:
  int64_t Admin() { return Count("SELECT generation FROM sync_admin_version WHERE id = 1"); }
  int64_t SellScreen() { return Count("SELECT generation FROM sell_screen_version WHERE id = 1"); }
  config::LocaleTexts List() {
    auto got = repo_.ListOverrides(ctx_, DB());
    EXPECT_TRUE(got) << got.error();
    return got.value_or(config::LocaleTexts{});
  }

  TranslationRepo repo_;
};

TEST_F(TranslationRepoTest, SetClearAndListWithBothCountersMoving) {
  EXPECT_TRUE(List().empty());
  struct Step {
    std::string op;  // "set" or "clear"
    std::string locale, key, text, by, at;
    bool removed = false;  // for clear
  } steps[] = {
      {"set", "en", "common.back", "Go back", "u1", "2026-01-01T10:00:00Z"},
      {"set", "en", "common.back", "Back again", "u2", "2026-01-02T10:00:00Z"},
      {"set", "EN", "common.back", "SHOUTED", "u1", "2026-01-02T10:00:00Z"},
      {"set", "tr", "common.cancel", "", "u1", "2026-01-03T10:00:00Z"},
      {"clear", "fa", "common.back", "", "", "", false},
      {"clear", "EN", "common.back", "", "", "", true},
  };
  for (const auto& s : steps) {
    int64_t admin = Admin(), sell = SellScreen();
    if (s.op == "set") {
      ASSERT_TRUE(repo_.SetOverride(ctx_, DB(), s.locale, s.key, s.text, s.by, s.at)) << s.locale << s.text;
      EXPECT_EQ(Admin(), admin + 1) << s.text;
      EXPECT_EQ(SellScreen(), sell + 1) << s.text;
    } else {
      auto removed = repo_.ClearOverride(ctx_, DB(), s.locale, s.key);
      ASSERT_TRUE(removed) << removed.error();
      EXPECT_EQ(*removed, s.removed) << s.locale;
      EXPECT_EQ(Admin(), admin + (s.removed ? 1 : 0));
      EXPECT_EQ(SellScreen(), sell + (s.removed ? 1 : 0));
    }
  }
  config::LocaleTexts want = {{"en", {{"common.back", "Back again"}}}, {"tr", {{"common.cancel", ""}}}};
  EXPECT_EQ(List(), want);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM translation_overrides"), 2);
  EXPECT_EQ(Text("SELECT updated_by || ' ' || updated_at FROM translation_overrides WHERE locale = 'en'"),
            "u2 2026-01-02T10:00:00Z");
}

TEST_F(TranslationRepoTest, OverridesBecomeTheCataloguesShopLayer) {
  auto cat = config::testing::EmbeddedCatalogue();
  ASSERT_TRUE(cat) << cat.error();
  std::string built_in((*cat)->T("tr", "common.back").view());
  ASSERT_TRUE(repo_.SetOverride(ctx_, DB(), "tr", "common.back", "Geri dön", "u1", "2026-01-01T10:00:00Z"));
  (*cat)->SetShopOverrides(List());
  EXPECT_EQ((*cat)->T("tr", "common.back").view(), "Geri dön");
  ASSERT_TRUE(repo_.ClearOverride(ctx_, DB(), "tr", "common.back").value());
  (*cat)->SetShopOverrides(List());
  EXPECT_EQ((*cat)->T("tr", "common.back").view(), built_in);
}

TEST_F(TranslationRepoTest, DatabaseErrorsComeBack) {
  Exec("DROP TABLE translation_overrides");
  EXPECT_FALSE(repo_.ListOverrides(ctx_, DB()));
  EXPECT_FALSE(repo_.SetOverride(ctx_, DB(), "en", "k", "v", "", ""));
  EXPECT_FALSE(repo_.ClearOverride(ctx_, DB(), "en", "k"));
}

}  // namespace
}  // namespace cv::settings
