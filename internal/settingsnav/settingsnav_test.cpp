/*
 * Checks what Resolve, Categories and catOf give for the embedded catalogue in English: the order
 * of rows, their labels, icons and category ids, and the effect of amendments. Rows from Resolve
 * are mostly passed on to Categories, so a test sees both the list and the tiles made from it. The
 * translations are process-wide state, installed before each test and reset after it.
 */
#include "internal/config/embedded_catalogue_test.h"
#include "internal/settingsnav/settingsnav.h"

#include <gtest/gtest.h>

#include "internal/config/i18n.h"
#include "internal/l10n/translate.h"

namespace cv::settingsnav {
namespace {

class SettingsNav : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cat = config::testing::EmbeddedCatalogue();
    ASSERT_TRUE(cat) << cat.error().message();
    l10n::InitI18n(*cat, "en");
  }
  void TearDown() override { l10n::ResetI18nForTest(); }

  // Drops only neighbouring repeats: shop, shop, selling, shop would give shop, selling, shop.
  // Comparing the result with a plain list therefore also proves that the rows of a category stand
  // together.
  static std::vector<std::string> Cats(const std::vector<Row>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) {
      if (out.empty() || out.back() != r.Cat) out.push_back(r.Cat);
    }
    return out;
  }
  static std::vector<std::string> KeysOf(const std::vector<Row>& rows, std::string_view cat) {
    std::vector<std::string> out;
    for (const auto& r : rows) {
      if (r.Cat == cat) out.push_back(r.Key);
    }
    return out;
  }
  // The pointer leads into rows and holds only while that vector is unchanged; an unknown key
  // gives null.
  static const Row* Find(const std::vector<Row>& rows, std::string_view key) {
    for (const auto& r : rows) {
      if (r.Key == key) return &r;
    }
    return nullptr;
  }
};

TEST_F(SettingsNav, BuiltInRowsComeGroupedByCategoryInTableOrder) {
  auto rows = Resolve("en", {});
  // Adding or removing a built-in section changes this number.
  ASSERT_EQ(rows.size(), 36u);
  EXPECT_EQ(Cats(rows), (std::vector<std::string>{"shop", "selling", "payments", "receipts", "staff", "devices", "look",
                                                  "backup", "advanced"}));
  EXPECT_EQ(KeysOf(rows, "shop"), (std::vector<std::string>{"settings-store-name", "settings-currency",
                                                            "settings-language", "settings-staff-languages",
                                                            "settings-shop-type"}));
  EXPECT_EQ(KeysOf(rows, "devices").front(), "registration");
  EXPECT_EQ(Find(rows, "settings-store-name")->Label, "Shop name");
  EXPECT_EQ(Find(rows, "settings-store-name")->Group, "Shop");
  EXPECT_EQ(Find(rows, "settings-tills")->Icon, "sync");
  EXPECT_EQ(Find(rows, "settings-invoice")->Label, "Invoices") << "the picture is beside the label, not in it";
  EXPECT_EQ(Find(rows, "settings-invoice")->Icon, "receipt");
  EXPECT_EQ(Find(rows, "settings-display")->Icon, "");

  auto tiles = Categories("en", rows);
  ASSERT_EQ(tiles.size(), 9u);
  EXPECT_EQ(tiles.front().ID, "shop");
  EXPECT_EQ(tiles.front().Icon, "store");
  EXPECT_EQ(tiles.back().ID, "advanced");
  EXPECT_FALSE(tiles.back().Desc.empty());
}

TEST_F(SettingsNav, PluginGroupsGetTheirOwnCategoryBeforeAdvanced) {
  // The first two groups differ only in case, so both normalise to "my-looks". In the third, " & "
  // becomes a single dash and the final "!" leaves one at the end.
  std::vector<uislot::Amendment> am = {
      {.PluginID = "p1", .Slot = "settings", .Key = "settings-theme", .Group = "My Looks"},
      {.PluginID = "p2", .Slot = "settings", .Key = "settings-barcode", .Group = "my looks"},
      {.PluginID = "p3", .Slot = "settings", .Key = "settings-telemetry", .Group = "Privacy & Data!"},
  };
  auto rows = Resolve("en", am);
  EXPECT_EQ(Find(rows, "settings-theme")->Cat, "g-my-looks");
  EXPECT_EQ(Find(rows, "settings-theme")->Group, "My Looks");
  // Two different groups that normalise alike: the second comes with a number.
  EXPECT_EQ(Find(rows, "settings-barcode")->Cat, "g-my-looks-2");
  EXPECT_EQ(Find(rows, "settings-telemetry")->Cat, "g-privacy-data-");
  auto cats = Cats(rows);
  ASSERT_GE(cats.size(), 4u);
  EXPECT_EQ(cats.back(), "advanced");
  // From the end the order is advanced, g-privacy-data-, g-my-looks-2, g-my-looks, backup.
  EXPECT_EQ(cats[cats.size() - 2], "g-privacy-data-");
  EXPECT_EQ(cats[cats.size() - 4], "g-my-looks");
  EXPECT_EQ(cats[cats.size() - 5], "backup");

  auto tiles = Categories("en", rows);
  auto it = std::find_if(tiles.begin(), tiles.end(), [](const Category& c) { return c.ID == "g-my-looks"; });
  ASSERT_NE(it, tiles.end());
  EXPECT_EQ(it->Icon, "puzzle");
  EXPECT_EQ(it->Label, "My Looks");
  EXPECT_TRUE(it->Desc.empty());
}

TEST_F(SettingsNav, RelabelWithoutTextFallsBackAndHiddenRowsGo) {
  std::vector<uislot::Amendment> am = {
      {.Key = "settings-about", .LabelKey = "plugin.nowhere.label"},
      {.Key = "settings-payments", .Hide = true},
      {.Key = "settings-update", .Hide = true},
      {.Key = "settings-backup", .Hide = true},
  };
  auto rows = Resolve("en", am);
  // The catalogue has no text for the amended label key, so the built-in label shows instead of
  // the raw key.
  EXPECT_EQ(Find(rows, "settings-about")->Label, "About");
  EXPECT_EQ(Find(rows, "settings-payments"), nullptr);
  // Tiles are made from the rows alone, so a category without rows loses its tile. "advanced" is
  // the exception, as the empty list below shows.
  auto tiles = Categories("en", rows);
  for (const auto& t : tiles) EXPECT_NE(t.ID, "payments");

  auto only_advanced = Categories("en", {});
  ASSERT_EQ(only_advanced.size(), 1u);
  EXPECT_EQ(only_advanced[0].ID, "advanced");
}

TEST_F(SettingsNav, CatOfRanks) {
  // Built-in ranks start at 0; a plug-in's group gets 15, between the built-in ones and "advanced"
  // at 16. Underscore, dash and digit survive the normalising, only the case changes. catOf sees
  // one group at a time, so it cannot add the "-2" of the clash above.
  EXPECT_EQ(catOf("settings.cat.shop.label"), (std::pair<std::string, int>{"shop", 0}));
  EXPECT_EQ(catOf("settings.cat.advanced.label"), (std::pair<std::string, int>{"advanced", 16}));
  EXPECT_EQ(catOf(""), (std::pair<std::string, int>{"advanced", 16}));
  EXPECT_EQ(catOf("Tax_Tools-1"), (std::pair<std::string, int>{"g-tax_tools-1", 15}));
}

}  // namespace
}  // namespace cv::settingsnav
