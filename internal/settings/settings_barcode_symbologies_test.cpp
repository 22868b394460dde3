#include <gtest/gtest.h>

#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/settings/settings_repo.h"

namespace cv::settings {
namespace {

const std::vector<std::string> kDefaults = {"EAN13",  "EAN8",    "UPCA",   "UPCE",
                                            "GTIN14", "CODE128", "CODE39", "INTERNAL_PLU"};

TEST(EnabledBarcodeSymbologies, DefaultsStoredValuesAndTheCache) {
  EXPECT_EQ(DefaultEnabledBarcodeSymbologyIDs(), kDefaults);
  struct Case {
    std::optional<std::string> stored;  // nothing: no row
    std::vector<std::string> want;
    std::string err;
    std::string after;  // the stored value afterwards
  } cases[] = {
      {std::nullopt, kDefaults, "", R"(["EAN13","EAN8","UPCA","UPCE","GTIN14","CODE128","CODE39","INTERNAL_PLU"])"},
      {R"(["EAN13_PRICE_PREFIX02", " ", "", "EAN8"])",
       {"EAN13_PRICE_PREFIX02", "EAN8"},
       "",
       R"(["EAN13_PRICE_PREFIX02", " ", "", "EAN8"])"},
      {"[]", kDefaults, "", "[]"},
      {R"([" "])", kDefaults, "", R"([" "])"},
      {"not json", kDefaults, "parse setting barcode_enabled_symbologies: ", "not json"},
  };
  Context ctx;
  for (const auto& c : cases) {
    auto fx = dbtest::FreshDB::MustMake();
    SettingsRepo repo(fx->db());
    if (c.stored) {
      ASSERT_TRUE(repo.Set(ctx, fx->db(), "barcode_enabled_symbologies", *c.stored));
    }
    auto got = repo.EnabledBarcodeSymbologies(ctx, fx->db());
    EXPECT_EQ(*got.ids, c.want) << c.after;
    EXPECT_EQ(got.err ? got.err->message().substr(0, c.err.size()) : "", c.err) << c.after;
    EXPECT_EQ(repo.Get(ctx, fx->db(), "barcode_enabled_symbologies").value(), c.after);
  }

  auto fx = dbtest::FreshDB::MustMake();
  SettingsRepo repo(fx->db());
  ASSERT_TRUE(repo.Set(ctx, fx->db(), "barcode_enabled_symbologies", R"(["EAN8"])"));
  EXPECT_EQ(*repo.EnabledBarcodeSymbologies(ctx, fx->db()).ids, std::vector<std::string>{"EAN8"});
  // A write behind the store's back is not seen until the cache is dropped…
  ASSERT_TRUE(fx->db().Exec(ctx, "UPDATE settings SET value = '[\"UPCA\"]' WHERE key = 'barcode_enabled_symbologies'"));
  EXPECT_EQ(*repo.EnabledBarcodeSymbologies(ctx, fx->db()).ids, std::vector<std::string>{"EAN8"});
  // …and a write through it is seen at once.
  ASSERT_TRUE(repo.Set(ctx, fx->db(), "barcode_enabled_symbologies", R"(["CODE39"])"));
  EXPECT_EQ(*repo.EnabledBarcodeSymbologies(ctx, fx->db()).ids, std::vector<std::string>{"CODE39"});
}

}  // namespace
}  // namespace cv::settings
